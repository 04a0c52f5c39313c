// The key ceremonies as programs: root-init, intermediate, kek-init, seal and manifest run
// in a temporary folder, and what they write is read back with the libraries that a
// controller and a node use.
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "artifact/data_key.h"
#include "artifact/manifest.h"
#include "artifact/sealed_file.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/proc.h"
#include "pki/shamir.h"

namespace {

using Args = std::vector<std::string>;

// Starts the `garnock` binary in a fresh folder for each test or case and judges it by its exit
// code, its text and the names, contents and modes of the files it leaves. The ceremonies build on
// one another, so the order of runs matters: root-init makes the certificate and shares that
// intermediate and signed manifests need, and kek-init makes the shares that seal needs. Refusals
// are kept in tables whose rows must end with code 1 and a given error, and the checks after them
// confirm that no output was produced or that earlier files are unchanged.
struct Outcome {
  std::string out;  // standard output and error; the successes here log nothing
  int code;
};

// `garnock` run in `dir`.
Outcome garnock(const std::string& dir, Args args) {
  base::proc::Command cmd;
  cmd.path = GARNOCK_PATH;
  cmd.args = std::move(args);
  // Relative paths in the arguments, and default output folders such as root, resolve inside the
  // test's own folder.
  cmd.dir = dir;
  cmd.output = base::proc::Output::kCombined;
  auto r = base::proc::Run(base::Background(), cmd);
  return {r.output, r.status.code};
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // A missing file gives mode 0, which matches none of the modes expected here, so a mode check is
  // also a check that the file exists.
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type bits that stat reports along with the permissions.
  return st.st_mode & 0777;
}

// An unreadable file reads as empty text, so equal reads alone do not show that a file exists; the
// mode checks beside them do.
std::string read(const std::string& path) { return base::fs::ReadFile(path).value_or(""); }

TEST(Ceremony, RootAndIntermediate) {
  base::fs::TempDir dir;
  Outcome o = garnock(dir.path(), {"root-init"});
  ASSERT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out,
            "root CA created; its key was split into 5 shares (any 3 use it) and never stored. Give root.pem to every "
            "component as its -ca.\n");
  EXPECT_EQ(modeOf(dir.Path("root")), 0700u);
  EXPECT_EQ(modeOf(dir.Path("root/root.pem")), 0644u);
  for (int i = 1; i <= 5; i++) {
    const std::string share = dir.Path("root/root-share-" + std::to_string(i) + ".txt");
    EXPECT_EQ(modeOf(share), 0600u);
    const std::string text = read(share);
    EXPECT_TRUE(text.starts_with(std::to_string(i) + "-")) << text;
    // The first newline is also the last character, so a share is exactly one line. For empty text
    // both sides would wrap to the same value, but the prefix check above has already failed by
    // then.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
  }
  EXPECT_FALSE(base::fs::Exists(dir.Path("root/root-share-6.txt")));

  // A threshold of 3 can't be met by 2 shares. The settings are checked before anything is
  // written, so even the output folder must be absent afterwards.
  o = garnock(dir.path(), {"root-init", "-shares", "2", "-threshold", "3", "-out", "never"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("ERROR root-init err=\"need 2 <= threshold <= shares <= 255\""), std::string::npos) << o.out;
  EXPECT_FALSE(base::fs::Exists(dir.Path("never")));

  // Shares 4, 1 and 2 are out of order, with spaces and an empty entry between the commas, so this
  // also shows that the list is trimmed, blanks are skipped and any three shares will do.
  const Args quorum = {"-root", "root/root.pem", "-root-shares", " root/root-share-4.txt, ,root/root-share-1.txt,root/root-share-2.txt"};
  Args args = {"intermediate", "-out", "tls/ctl"};
  args.insert(args.end(), quorum.begin(), quorum.end());
  o = garnock(dir.path(), args);
  ASSERT_EQ(o.code, 0) << o.out;
  // 2160 hours are 90 days.
  EXPECT_EQ(o.out, "intermediate CA for the controller written to tls/ctl, valid 2160h0m0s; issue the next one before then.\n");
  EXPECT_EQ(read(dir.Path("tls/ctl/root.pem")), read(dir.Path("root/root.pem")));
  // All three files are private to their owner, the copied root certificate included, although
  // root-init wrote its own copy as 0644.
  for (const char* f : {"root.pem", "ca.pem", "ca.key"}) EXPECT_EQ(modeOf(dir.Path(std::string("tls/ctl/") + f)), 0600u) << f;
  EXPECT_EQ(read(dir.Path("tls/ctl/ca.key")).size(), 64u);

  struct tc {
    Args args;
    std::string err;
  };
  // 87600 hours are 3650 days, so the first row asks for one hour more than ten years of 365 days.
  // Two shares of a three-share key do combine, but into a wrong key, and that shows only when it
  // is held against the root certificate.
  const tc refusals[] = {
      {{"-out", "t2", "-ttl", "87601h"}, "intermediate would outlive the root"},
      {{"-out", "t2", "-root-shares", "root/root-share-1.txt,root/root-share-2.txt"},
       "the 2 shares given do not rebuild this root's key"},
      {{"-out", "t2", "-root-shares", " , "}, "no key shares given"},
      {{"-out", "t2", "-root-shares", "root/root-share-1.txt,root/root-share-1.txt"}, "duplicate share"},
  };
  for (const tc& t : refusals) {
    SCOPED_TRACE(t.err);
    // Each case starts from the quorum that worked above, so a row states just the flag it breaks.
    Args a = {"intermediate"};
    a.insert(a.end(), quorum.begin(), quorum.end());
    a.insert(a.end(), t.args.begin(), t.args.end());  // later flags win
    o = garnock(dir.path(), a);
    EXPECT_EQ(o.code, 1);
    // There is no closing quote in the search, so a row may give just the beginning of the
    // message.
    EXPECT_NE(o.out.find("ERROR intermediate err=\"" + t.err), std::string::npos) << o.out;
    EXPECT_FALSE(base::fs::Exists(dir.Path("t2")));
  }
}

// The shares of kek-init rebuild a key that opens what seal wrapped, and the sealed file
// opens to the model under it.
TEST(Ceremony, MasterKeyAndSeal) {
  base::fs::TempDir dir;
  Outcome o = garnock(dir.path(), {"kek-init", "-shares", "3", "-threshold", "2", "-out", "keepers/kek"});
  ASSERT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "master key split into 3 shares, any 2 rebuild it; written to keepers/kek. The key itself was never stored.\n");
  EXPECT_EQ(modeOf(dir.Path("keepers/kek")), 0700u);
  EXPECT_EQ(modeOf(dir.Path("keepers/kek/kek-share-3.txt")), 0600u);
  // Seals with shares 3 and 1, while the key is rebuilt below from 2 and 3: two different pairs
  // must yield the same key.
  const std::string shareList = "keepers/kek/kek-share-3.txt,keepers/kek/kek-share-1.txt";

  // The different ending shows whether the last chunk came back, and in its place, which a run of
  // one letter would not.
  const std::string plain = std::string(5'000'000, 'w') + "tail";  // two chunks
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("m.gguf"), plain));
  o = garnock(dir.path(), {"seal", "-in", "m.gguf", "-out", "m.smf", "-model", "llama", "-kek-shares", shareList});
  ASSERT_EQ(o.code, 0) << o.out;
  auto fields = nlohmann::json::parse(o.out);
  std::vector<std::string> keys;
  // nlohmann::json keeps object keys sorted, so this list proves which fields exist but not how
  // they were printed; the raw text is checked for that.
  for (auto it = fields.begin(); it != fields.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"encrypted", "file", "name", "plain_sha256", "sha256", "size", "wrapped_dek"}));
  EXPECT_TRUE(o.out.starts_with("{\n  \"encrypted\": true,\n")) << o.out;
  EXPECT_EQ(fields["file"], "m.smf");
  EXPECT_EQ(fields["name"], "llama");
  // Looks at the owner's read and write bits alone and leaves those of group and others open.
  EXPECT_EQ(modeOf(dir.Path("m.smf")) & 0600u, 0600u);
  auto sealedDigest = artifact::HashFile(dir.Path("m.smf"));
  ASSERT_TRUE(sealedDigest);
  // Two digests are reported: sha256 and size describe the sealed file, plain_sha256 the model
  // before sealing.
  EXPECT_EQ(fields["sha256"], sealedDigest->sha256);
  EXPECT_EQ(fields["size"], sealedDigest->size);
  EXPECT_EQ(fields["plain_sha256"], artifact::HashFile(dir.Path("m.gguf"))->sha256);

  auto kek = pki::Combine({read(dir.Path("keepers/kek/kek-share-2.txt")), read(dir.Path("keepers/kek/kek-share-3.txt"))});
  ASSERT_TRUE(kek);
  auto wrapped = base::Base64Decode(fields["wrapped_dek"].get<std::string>());
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->size(), 60u);
  auto dek = artifact::UnwrapDEK(*kek, *wrapped, "llama");
  ASSERT_TRUE(dek) << dek.error().message();
  auto in = artifact::File::Open(dir.Path("m.smf"));
  std::string back;
  ASSERT_TRUE(artifact::Decrypt(
      [&](std::string_view p) -> base::Result<void> {
        // Decrypt hands over the plaintext piece by piece, so the pieces are joined in the order
        // they come.
        back.append(p);
        return base::Ok();
      },
      in->reader(), *dek));
  // EXPECT_TRUE instead of EXPECT_EQ keeps a failure from printing five million characters.
  EXPECT_TRUE(back == plain);

  // A second seal to the same path fails and leaves the first file as it was.
  const std::string first = read(dir.Path("m.smf"));
  o = garnock(dir.path(), {"seal", "-in", "m.gguf", "-out", "m.smf", "-model", "llama", "-kek-shares", shareList});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("ERROR seal err=\"open m.smf: file exists\""), std::string::npos) << o.out;
  EXPECT_TRUE(read(dir.Path("m.smf")) == first);

  struct tc {
    Args args;
    std::string err;
  };
  // No shares, one share where two are needed, and good shares with a missing input: x.smf must
  // not appear in any of these.
  const tc refusals[] = {
      {{"-in", "m.gguf", "-out", "x.smf", "-model", "llama"}, "no key shares given"},
      {{"-in", "m.gguf", "-out", "x.smf", "-model", "llama", "-kek-shares", "keepers/kek/kek-share-1.txt"},
       "need at least 2 shares"},
      {{"-in", "gone.gguf", "-out", "x.smf", "-model", "llama", "-kek-shares", shareList},
       "open gone.gguf: no such file or directory"},
  };
  for (const tc& t : refusals) {
    SCOPED_TRACE(t.err);
    Args a = {"seal"};
    a.insert(a.end(), t.args.begin(), t.args.end());
    o = garnock(dir.path(), a);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.out.find("ERROR seal err=\"" + t.err), std::string::npos) << o.out;
    EXPECT_FALSE(base::fs::Exists(dir.Path("x.smf")));
  }

  // 256 is one above the highest share count allowed, and the refusal must come before k2 is made.
  o = garnock(dir.path(), {"kek-init", "-shares", "256", "-out", "k2"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("ERROR kek-init err=\"need 2 <= threshold <= shares <= 255\""), std::string::npos) << o.out;
  EXPECT_FALSE(base::fs::Exists(dir.Path("k2")));
}

// The shares of a first root or master key are all there is of it: a second ceremony into
// the same folder is refused and leaves every file as it was.
TEST(Ceremony, ASecondRunIntoTheSameFolderChangesNothing) {
  struct tc {
    std::string word;
    Args first;  // run before, into "f"
    std::vector<std::string> put;  // or these files put there
    Args second;  // into "f" as well
    std::string held;  // the file the refusal names
  };
  // The repeat runs differ in share count in both directions, so matching settings are not what
  // triggers the refusal. The share-7 row matters most: a default run writes shares 1 to 5 and
  // would overwrite nothing there, yet it must refuse, because an old share among new ones could
  // no longer be told apart.
  const tc cases[] = {
      {"root-init", {"root-init", "-out", "f"}, {}, {"root-init", "-out", "f"}, "root-share-1.txt"},
      {"root-init", {"root-init", "-shares", "3", "-out", "f"}, {}, {"root-init", "-shares", "2", "-threshold", "2", "-out", "f"},
       "root-share-1.txt"},
      // The controller's TLS folder already holds the root certificate it was given.
      {"root-init", {}, {"root.pem"}, {"root-init", "-out", "f"}, "root.pem"},
      {"root-init", {}, {"root-share-7.txt"}, {"root-init", "-out", "f"}, "root-share-7.txt"},
      {"kek-init", {"kek-init", "-out", "f"}, {}, {"kek-init", "-out", "f"}, "kek-share-1.txt"},
      {"kek-init", {"kek-init", "-shares", "2", "-threshold", "2", "-out", "f"}, {}, {"kek-init", "-out", "f"},
       "kek-share-1.txt"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(testing::PrintToString(t.second) + " after " +
                 (t.first.empty() ? "putting " + testing::PrintToString(t.put) : testing::PrintToString(t.first)));
    // A new folder for each case keeps the files of one row from causing the refusal in the next.
    base::fs::TempDir dir;
    if (!t.first.empty()) {
      ASSERT_EQ(garnock(dir.path(), t.first).code, 0);
    }
    for (const std::string& f : t.put) {
      ASSERT_TRUE(base::fs::MkdirAll(dir.Path("f")));
      ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("f/" + f), "earlier\n"));
    }
    // Maps each file name to its contents and mode, so comparing the two maps reveals a file that
    // was added, removed, rewritten or given other permissions.
    std::map<std::string, std::string> before;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path("f"))) {
      before[e.path().filename().string()] = read(e.path().string()) + "|" + std::to_string(modeOf(e.path().string()));
    }

    Outcome o = garnock(dir.path(), t.second);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.out.find("ERROR " + t.word + " err=\"f already holds " + t.held +
                         " from an earlier ceremony, which is never replaced; choose another -out\""),
              std::string::npos)
        << o.out;
    std::map<std::string, std::string> after;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path("f"))) {
      after[e.path().filename().string()] = read(e.path().string()) + "|" + std::to_string(modeOf(e.path().string()));
    }
    EXPECT_EQ(after, before);
  }
}

// Checks a manifest in three forms: the bare digest and size, the same signed with the root key,
// and the one that seal adds for an encrypted file. Both signed forms must verify against nothing
// more than the root certificate.
TEST(Ceremony, ManifestsPlainAndRootSigned) {
  base::fs::TempDir dir;
  ASSERT_EQ(garnock(dir.path(), {"root-init", "-shares", "3", "-threshold", "2"}).code, 0);
  ASSERT_EQ(garnock(dir.path(), {"kek-init", "-shares", "2", "-threshold", "2"}).code, 0);
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("m.gguf"), "abc"));
  const std::string rootShares = "root/root-share-1.txt,root/root-share-3.txt";

  Outcome o = garnock(dir.path(), {"manifest", "-in", "m.gguf"});
  ASSERT_EQ(o.code, 0) << o.out;
  // "abc" is the well-known SHA-256 example, so the expected digest does not depend on the code
  // under test.
  EXPECT_EQ(o.out, "{\"sha256\":\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\",\"size\":3}\n");

  o = garnock(dir.path(), {"manifest", "-in", "m.gguf", "-model", "m", "-root", "root/root.pem", "-root-shares", rootShares});
  ASSERT_EQ(o.code, 0) << o.out;
  // The only newline is at the end, so the output is one line even with the signature in it.
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1);
  auto fields = nlohmann::json::parse(o.out);
  std::vector<std::string> keys;
  for (auto it = fields.begin(); it != fields.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"manifest", "sha256", "size"}));
  // The signature covers the body's exact bytes, so they are decoded and passed on as they are,
  // not parsed and written out again.
  artifact::Signed s{.Body = *base::Base64Decode(fields["manifest"]["body"].get<std::string>()),
                     .Signature = *base::Base64Decode(fields["manifest"]["signature"].get<std::string>())};
  auto m = artifact::Verify(s, read(dir.Path("root/root.pem")));
  ASSERT_TRUE(m) << m.error().message();
  // Compares the whole struct: the fields not named here keep their defaults, so the manifest of a
  // plain file must not claim encryption or a second digest.
  EXPECT_EQ(*m, (artifact::Manifest{.Model = "m", .SHA256 = fields["sha256"], .Size = 3}));

  // seal with -root signs the sealed file's digests and the encrypted flag.
  o = garnock(dir.path(), {"seal", "-in", "m.gguf", "-out", "m.smf", "-model", "m", "-kek-shares",
                           "kek-shares/kek-share-1.txt,kek-shares/kek-share-2.txt", "-root", "root/root.pem",
                           "-root-shares", rootShares});
  ASSERT_EQ(o.code, 0) << o.out;
  fields = nlohmann::json::parse(o.out);
  s = {.Body = *base::Base64Decode(fields["manifest"]["body"].get<std::string>()),
       .Signature = *base::Base64Decode(fields["manifest"]["signature"].get<std::string>())};
  m = artifact::Verify(s, read(dir.Path("root/root.pem")));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, (artifact::Manifest{.Model = "m", .SHA256 = fields["sha256"], .Size = fields["size"], .Encrypted = true,
                                    .PlainSHA256 = fields["plain_sha256"]}));
  // Ties the signed values to the file on disk, which has to be the sealed one and not the model
  // it came from.
  EXPECT_TRUE(m->CheckFile(dir.Path("m.smf")));

  struct tc {
    Args args;
    std::string err;
  };
  const tc refusals[] = {
      {{"-in", "m.gguf", "-root", "root/root.pem", "-root-shares", rootShares},
       "a root-signed manifest needs the model name (-model)"},
      {{"-in", "m.gguf", "-model", "m", "-root", "root/root.pem", "-root-shares", "root/root-share-1.txt"},
       "need at least 2 shares"},
      {{"-in", "m.gguf", "-model", "m", "-root", "nowhere.pem", "-root-shares", rootShares},
       "open nowhere.pem: no such file or directory"},
      {{"-in", "gone.gguf"}, "open gone.gguf: no such file or directory"},
  };
  for (const tc& t : refusals) {
    SCOPED_TRACE(t.err);
    Args a = {"manifest"};
    a.insert(a.end(), t.args.begin(), t.args.end());
    o = garnock(dir.path(), a);
    EXPECT_EQ(o.code, 1);
    // No JSON may be printed when signing fails, not even the unsigned digest, which a caller
    // could take for a finished manifest.
    EXPECT_EQ(o.out.find("{\""), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("ERROR manifest err=\"" + t.err), std::string::npos) << o.out;
  }
}

}  // namespace
