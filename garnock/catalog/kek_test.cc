/*
 * Tests Controller::SetKEK, which combines key shares and accepts the result only if it unwraps
 * the data key of every encrypted entry. Each block starts a new controller, so the master key is
 * empty until a call succeeds.
 */
#include <gtest/gtest.h>

#include "artifact/data_key.h"
#include "base/log_capture.h"
#include "garnock/controller/controller.h"
#include "pki/shamir.h"

namespace garnock {
namespace {

// The file name is built from m.Name, because `name` has been moved from by then.
CatalogModel model(std::string name, bool encrypted, std::string wrapped = "") {
  CatalogModel m;
  m.Name = std::move(name);
  m.File = m.Name + ".gguf";
  m.Replicas = 1;
  m.Encrypted = encrypted;
  m.WrappedDEK = std::move(wrapped);
  return m;
}

TEST(MasterKey, ProvenOnEverySealedEntry) {
  const std::string kek = artifact::NewDEK();
  // Five shares, of which any three rebuild the key.
  auto shares = pki::Split(kek, 5, 3);
  ASSERT_TRUE(shares);
  const std::string dek = artifact::NewDEK();
  const std::vector<CatalogModel> catalog = {model("plain", false), model("a", true, *artifact::WrapDEK(kek, dek, "a")),
                                             model("b", true, *artifact::WrapDEK(kek, dek, "b"))};
  // Neither adjacent nor in ascending order, since any three shares must do.
  const std::vector<std::string> quorum = {(*shares)[4], (*shares)[1], (*shares)[0]};
  {
    auto c = NewController(catalog);
    base::log::CapturedDefaultLog log;
    ASSERT_TRUE(c->SetKEK(quorum));
    EXPECT_EQ(c->kek, kek);
    EXPECT_EQ(log.count("master key rebuilt from shares"), 1);
    EXPECT_EQ(log.count("encrypted_models=2"), 1);
  }
  {
    // Two shares of a threshold-3 split combine into a wrong key without complaint.
    auto c = NewController(catalog);
    auto r = c->SetKEK({(*shares)[0], (*shares)[1]});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "the 2 key shares given do not rebuild the master key (model a): wrapped key does not open for model \"a\"");
    // The key is stored only after every entry has opened, so a failed proof leaves the field
    // empty.
    EXPECT_TRUE(c->kek.empty());
  }
  {
    // A wrapped key moved to another entry does not open there.
    std::vector<CatalogModel> moved = catalog;
    // Entry "a" still opens, so the error must name "b", the first that does not.
    moved[2].WrappedDEK = moved[1].WrappedDEK;
    auto c = NewController(moved);
    auto r = c->SetKEK(quorum);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("(model b)"), std::string::npos) << r.error().message();
  }
  {
    // Nothing sealed: nothing to prove the key on.
    auto c = NewController({model("plain", false)});
    EXPECT_TRUE(c->SetKEK({(*shares)[0], (*shares)[1]}));
    // Here the combining step itself refuses, and its message comes through unchanged.
    EXPECT_EQ(c->SetKEK({(*shares)[0]}).error().message(), "need at least 2 shares");
  }
}

}  // namespace
}  // namespace garnock
