/*
 * Exercises the catalog routes end to end: requests travel through a member's mutual-TLS client to
 * a served controller, and the tests then compare the answer with the controller's Catalog and
 * with the catalog file. The rig writes that file from the same entries it hands to the
 * controller, so memory and disk start out equal. Catalog and the assignments are touched under
 * the controller's `mu`, in scopes that end before the next request, because a handler waiting for
 * the lock would keep the client waiting too.
 */
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/fs.h"
#include "base/log_capture.h"
#include "garnock/controller/controller.h"
#include "garnock/test_support/controller_testing.h"
#include "pki/ca.h"
#include "pki/root.h"

namespace garnock {
namespace {

using testing::component;
using testing::tlsRig;
using testing::twoTierCA;

// A SHA-256 in hex is 64 digits long. These are lower case, so the digest list gives them back
// unchanged.
const std::string kDigest(64, 'a');

// `extra` is pasted in before the closing brace, so it must bring its own leading comma:
// `,"level":"L3"` makes the text end in `"size":1000,"level":"L3"}`. The name is not escaped, so
// it must not hold quotes or backslashes.
std::string entryJSON(const std::string& name, const std::string& extra = "") {
  return R"({"name":")" + name + R"(","file":")" + name + R"(.gguf","vram_gib":4,"replicas":1,"sha256":")" +
         kDigest + R"(","size":1000)" + extra + "}";
}

// Goes through the JSON decoder, so entries placed in a rig have the same fields as the uploads
// built by entryJSON. A failed decode ends the whole test program, since gtest's ASSERT macros do
// not work in a function that returns a value.
CatalogModel entry(const std::string& name) {
  CatalogModel m;
  if (!base::json::Decode(entryJSON(name), m)) abort();
  return m;
}

// Status 0 means that no HTTP answer came; the body then holds the client's error message.
struct answer {
  int status = 0;
  std::string body;
};

answer call(const component& as, const std::string& method, const std::string& url, std::string body = "") {
  base::http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  if (!req.body.empty()) req.header.Set("Content-Type", "application/json");
  auto resp = as.client->Do(base::Background(), std::move(req));
  if (!resp) return {0, resp.error().message()};
  auto text = resp->ReadAll();
  return {resp->status(), text ? *text : ""};
}

// Keeps the order of the list, so comparing the result checks positions as well as membership.
std::vector<std::string> names(const std::string& listJSON) {
  std::vector<std::string> out;
  for (const auto& m : nlohmann::json::parse(listJSON)) out.push_back(m["name"]);
  return out;
}

// A controller over mutual TLS whose catalog file starts with entries "a" and "b".
struct catalogRig {
  // CatalogPath is set and the file written before serve(), so the first request already finds
  // both. The operator is the caller in most tests.
  explicit catalogRig(std::vector<CatalogModel> catalog = {entry("a"), entry("b")}) : rig(false, catalog) {
    path = base::fs::Join(rig.dir.path(), "catalog.json");
    rig.c->CatalogPath = path;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& m : catalog) list.push_back(m.ToJSON());
    if (!base::fs::WriteAtomic(path, base::json::Indented(list, "  ") + "\n")) abort();
    rig.serve();
    op = rig.member("operator");
  }
  // Reads `path`, not the controller's CatalogPath, so it still finds the first file after a test
  // has pointed the controller elsewhere.
  std::string file() const { return *base::fs::ReadFile(path); }
  std::string catalogURL(const std::string& name = "") const { return rig.url + "/v1/catalog" + (name.empty() ? "" : "/" + name); }

  tlsRig rig;
  std::string path;
  component op;
};

TEST(CatalogRoutes, PutAddsOrReplacesInPlaceAndWritesTheFile) {
  base::log::CapturedDefaultLog log;
  catalogRig r;
  // Kept byte for byte, to compare with the ".prev" copy that the first save leaves behind.
  const std::string before = r.file();

  auto added = call(r.op, "PUT", r.catalogURL("c"), entryJSON("c"));
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(nlohmann::json::parse(added.body)["name"], "c");
  const std::string file = r.file();
  EXPECT_EQ(names(file), (std::vector<std::string>{"a", "b", "c"}));
  // The saved file has the layout the rig wrote: two-space indent, one array, a newline at the
  // end.
  EXPECT_EQ(file.substr(0, 6), "[\n  {\n");
  EXPECT_EQ(file.substr(file.size() - 3), "\n]\n");
  EXPECT_EQ(*base::fs::ReadFile(r.path + ".prev"), before);
  struct stat st;
  ASSERT_EQ(::stat((r.path + ".prev").c_str(), &st), 0);
  // The mask drops the file-type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(log.has("catalog: model saved"));
  EXPECT_TRUE(log.has("model=c"));
  EXPECT_TRUE(log.has("by=" + r.op.id));

  // Replacing "a" must keep it at index 0: a version that removed and appended would list b, c, a.
  auto replaced = call(r.op, "PUT", r.catalogURL("a"), entryJSON("a", R"(,"level":"L3")"));
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  auto listed = call(r.op, "GET", r.catalogURL());
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(names(listed.body), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(nlohmann::json::parse(listed.body)[0]["level"], "L3");
  EXPECT_EQ(names(r.file()), names(listed.body));
}

// Every refusal must leave both the file and the Catalog in memory as they were, whether it comes
// from the body, the name, a check of the whole catalog or the write itself.
TEST(CatalogRoutes, RefusedUploadsChangeNothing) {
  struct Case {
    std::string what, name, body;
    int status;
    std::string message;
    // Optional change to a fresh rig before the upload; left empty, the case runs on the plain
    // two-entry catalog.
    std::function<void(catalogRig&)> setup = nullptr;
  };
  // One character past the limit of 64.
  const std::string longName(65, 'x');
  std::vector<Case> cases = {
      {"an unknown key", "c", entryJSON("c", R"(,"sd":{"colour":1})"), 400,
       R"(not a catalog entry: json: member "sd.colour": unknown key)"},
      {"a body past the limit", "c", entryJSON("c", R"(,"license":")" + std::string(300000, 'l') + "\""), 413,
       "request body too large"},
      {"another name in the address", "d", entryJSON("c"), 400, "the name in the entry and in the address differ"},
      {"a name too long", longName, entryJSON(longName), 400,
       "model name \"" + longName + "\": letters, digits and . _ : - only, up to 64"},
      {"a level in lower case", "c", entryJSON("c", R"(,"level":"l3")"), 400,
       R"(model c: level "l3" is not L1, L2 or L3)"},
      {"a catalog that lists a name twice", "c", entryJSON("c"), 400, "model dup is listed twice",
       [](catalogRig& r) {
         // The uploaded entry "c" is valid here. The refusal comes from the two "dup" entries
         // already in memory, which shows that the whole resulting list is checked.
         std::lock_guard lock(r.rig.c->mu);
         r.rig.c->Catalog.push_back(entry("dup"));
         r.rig.c->Catalog.push_back(entry("dup"));
       }},
      {"a two-tier CA and no root-signed manifest", "c", entryJSON("c"), 400,
       "model a has no root-signed manifest; with a two-tier CA every model needs one",
       [](catalogRig& r) { r.rig.c->CA = twoTierCA(r.rig.dir.Path("two-tier")); }},
      {"a catalog folder that cannot be written", "c", entryJSON("c"), 500, "could not write the catalog file",
       [](catalogRig& r) { r.rig.c->CatalogPath = base::fs::Join(r.rig.dir.path(), "missing/catalog.json"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new rig for each case, because a setup leaves the controller's catalog, CA or path
    // altered.
    catalogRig r;
    if (c.setup) c.setup(r);
    // Taken after the setup, so its own additions count as the starting state: a, b, dup, dup in
    // the duplicate case.
    std::vector<std::string> memory;
    {
      std::lock_guard lock(r.rig.c->mu);
      for (const auto& m : r.rig.c->Catalog) memory.push_back(m.Name);
    }
    const std::string file = r.file();
    auto got = call(r.op, "PUT", r.catalogURL(c.name), c.body);
    EXPECT_EQ(got.status, c.status);
    // Compares only the start of the body, which also carries a closing newline.
    EXPECT_EQ(got.body.substr(0, c.message.size()), c.message) << got.body;
    EXPECT_EQ(r.file(), file);
    std::lock_guard lock(r.rig.c->mu);
    std::vector<std::string> after;
    for (const auto& m : r.rig.c->Catalog) after.push_back(m.Name);
    // In the unwritable-folder case this shows that "c" does not stay in memory when the save
    // fails.
    EXPECT_EQ(after, memory);
  }
}

TEST(CatalogRoutes, DeleteReleasesAssignmentsAndCanEmptyTheCatalog) {
  base::log::CapturedDefaultLog log;
  catalogRig r;
  {
    std::lock_guard lock(r.rig.c->mu);
    // Two nodes with different models, so that removing "a" can be seen to release n1 and leave n2
    // alone.
    r.rig.c->assigned["n1"] = {.Model = "a", .Engine = "llama"};
    r.rig.c->assigned["n2"] = {.Model = "b", .Engine = "llama"};
  }
  auto removed = call(r.op, "DELETE", r.catalogURL("a"));
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, "{\"removed\":\"a\"}\n");
  EXPECT_EQ(names(r.file()), std::vector<std::string>{"b"});
  EXPECT_TRUE(log.has("model left the catalog; assignment released"));
  EXPECT_TRUE(log.has("catalog: model removed"));
  {
    std::lock_guard lock(r.rig.c->mu);
    EXPECT_FALSE(r.rig.c->assigned.count("n1"));
    EXPECT_TRUE(r.rig.c->assigned.count("n2"));
  }

  // The same name again: it is gone by now, so the answer is 404 and not a second success.
  auto unknown = call(r.op, "DELETE", r.catalogURL("a"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "no such model\n");

  ASSERT_EQ(call(r.op, "DELETE", r.catalogURL("b")).status, 200);
  // The last entry may go too, and leaves an empty array rather than an empty file.
  EXPECT_EQ(r.file(), "[]\n");
  EXPECT_EQ(call(r.op, "GET", r.catalogURL()).body, "[]\n");
}

// Of six entries three are listed: the confidential, the encrypted and the digestless one are left
// out. "z" comes before "a", so the order is the catalog's and not alphabetical.
TEST(CatalogRoutes, DigestsListOnlyPublicPlainFilesInCatalogOrder) {
  CatalogModel secret = entry("secret"), sealed = entry("sealed"), bare = entry("bare"), small = entry("small");
  secret.Class = "confidential";
  sealed.Encrypted = true;
  bare.SHA256.clear();
  // Upper case on purpose: the answer must carry the digest in lower case.
  small.SHA256 = std::string(64, 'B');
  catalogRig r({entry("z"), secret, sealed, small, entry("a")});
  {
    std::lock_guard lock(r.rig.c->mu);
    // Without TLS checks on the stored catalog, an entry without a digest can be current.
    r.rig.c->Catalog.push_back(bare);
    // Index 3 is `small`. Its size is cleared only now because checkCatalogManifests refuses a
    // size of 0; the answer then leaves "size" out for it.
    r.rig.c->Catalog[3].Size = 0;
  }
  component gateway = r.rig.member("gateway");
  auto got = call(gateway, "GET", r.catalogURL("digests"));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, R"([{"model":"z","sha256":")" + kDigest + R"(","size":1000},{"model":"small","sha256":")" +
                          std::string(64, 'b') + R"("},{"model":"a","sha256":")" + kDigest + R"(","size":1000}])" "\n");

  EXPECT_EQ(call(r.rig.member("relay"), "GET", r.catalogURL("digests")).status, 403);

  // The empty vector is spelled out because the default argument would bring in "a" and "b".
  catalogRig empty(std::vector<CatalogModel>{});
  EXPECT_EQ(call(empty.rig.member("gateway"), "GET", empty.catalogURL("digests")).body, "[]\n");
}

TEST(CatalogRoutes, WithoutACatalogPathChangesStayInMemory) {
  tlsRig rig;
  component op = rig.member("operator");
  auto got = call(op, "PUT", rig.url + "/v1/catalog/c", entryJSON("c"));
  ASSERT_EQ(got.status, 200) << got.body;
  std::lock_guard lock(rig.c->mu);
  ASSERT_EQ(rig.c->Catalog.size(), 1u);
  EXPECT_EQ(rig.c->Catalog[0].Name, "c");
  // An unset path must not turn into a file in the working folder.
  EXPECT_FALSE(base::fs::Exists("catalog.json"));
}

}  // namespace
}  // namespace garnock
