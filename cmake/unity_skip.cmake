# Files compiled on their own in a unity build: each defines a name that another file of
# its target defines too (helpers and constants in unnamed namespaces, overloads that
# another file's using-declarations make ambiguous). Paths from the top of the tree.
set(TEMBRA_UNITY_SKIP
  base/crypto/ed25519.cc
  base/crypto/hpke_test.cc
  base/crypto/kem_test.cc
  base/crypto/primitives_test.cc
  base/crypto/x509.cc
  base/http/client_test.cc
  base/http/peer_acked.cc
  base/http/tls_conn_test.cc
  base/http/tls_handshake.cc
  client/api/ollama_chat.cc
  client/api/ollama_chat_test.cc
  client/api/ollama_raw.cc
  client/api/ollama_routes.cc
  client/api/responses.cc
  client/api/router.cc
  client/cli/cli_test.cc
  client/engines/native_messages_test.cc
  client/engines/real_llama_test.cc
  client/gpu/gpu.cc
  client/gpu/machine.cc
  client/platform/onions_test.cc
  client/platform/sites.cc
  client/platform/tor_test.cc
  client/pull/model_ref.cc
  client/pull/resolve.cc
  client/sharing/share_road_test.cc
  e2e/peer_test.cc
  fit/speed.cc
  garnock/access/tenant_keys.cc
  garnock/catalog/dek_test.cc
  garnock/catalog/market_test.cc
  garnock/catalog/prices_test.cc
  garnock/cmd/operator_commands_test.cc
  garnock/conformance/conformance_run.cc
  garnock/controller/enroll_test.cc
  garnock/controller/machines_test.cc
  garnock/controller/node_protocol_test.cc
  garnock/controller/reach_lists_test.cc
  garnock/controller/reaper_test.cc
  garnock/controller/replan_test.cc
  garnock/ledger/deposit_routes.cc
  garnock/ledger/reconcile_test.cc
  garnock/ledger/usage_daily_test.cc
  garnock/node/probe/probe.cc
  garnock/node/search/search_service_test.cc
  garnock/sched/autosplit_test.cc
  garnock/sched/redundancy_test.cc
  garnock/sched/simulate_test.cc
  garnock/sched/split_test.cc
  garnock/trust/return_lost_test.cc
  garnock/trust/set_trust_test.cc
  garnock/trust/trust_test.cc
  pki/root_test.cc
  relay/listener.cc
  tests/garnock_node_test.cc
  tests/garnock_recon_test.cc
)

# Marks them in every folder that makes targets, since a source file's properties belong to
# the folder of the target that compiles it; called once all folders are added.
function(tembra_unity_skip)
  set(dirs "")
  set(todo ${PROJECT_SOURCE_DIR})
  while(todo)
    list(POP_FRONT todo dir)
    list(APPEND dirs ${dir})
    get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND todo ${subs})
  endwhile()
  foreach(rel IN LISTS TEMBRA_UNITY_SKIP)
    set_source_files_properties(${PROJECT_SOURCE_DIR}/${rel} DIRECTORY ${dirs} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()
