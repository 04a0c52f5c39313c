// Test support for the guest image and the local VM: an HTTPS file host that publishes
// image files under the table's x86_64 entry (the built-in table and downloader are put
// back at the end), and a fake image folder for the tests that only look at one.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/http/client.h"
#include "client/vm/guest_image.h"
#include "testing/fileserver/fileserver.h"
#include "testing/fileserver/test_files.h"

namespace client::guestrig {

inline const base::Context& bg() {
  static const base::Context c = base::Background();
  return c;
}

struct ImageSite {
  ImageSite() : saved(guestImages()) {
    base::http::ClientOptions o;
    o.tls = base::http::TLSClientConfig{};
    o.tls->rootsPEM = files.caPEM();
    http = std::make_shared<base::http::Client>(o);
    guestFetcher() = [h = http] {
      Fetcher f = NewFetcher();
      f.Client = h;
      return f;
    };
  }
  ~ImageSite() {
    guestImages() = saved;
    guestFetcher() = nullptr;
  }

  // Serves the files and makes them the x86_64 image, in the order given; `behaviour`
  // picks the file server's way of answering per file name (default "file").
  void publish(const std::vector<std::pair<std::string, std::string>>& image,
               const std::map<std::string, std::string>& behaviour = {}, const std::string& version = "2026.11.29") {
    guestImageSpec spec{version, "x86_64", {}};
    for (const auto& [name, bytes] : image) {
      files.put(version + "/" + name, bytes);
      auto how = behaviour.find(name);
      const std::string way = how == behaviour.end() ? std::string("file") : how->second;
      const std::string path = "/" + way + "/" + version + "/" + name;
      spec.Files.push_back({name, asset{.URL = files.url(path), .SHA256 = standin::digestOf(bytes),
                                        .Size = int64_t(bytes.size())}});
    }
    guestImages()["x86_64"] = spec;
  }
  // The requests for one published file.
  int asked(const std::string& name, const std::string& behaviour = "file", const std::string& version = "2026.11.29") {
    return files.count("/" + behaviour + "/" + version + "/" + name);
  }

  standin::FileServer files{{.tls = true}};
  std::shared_ptr<base::http::Client> http;
  std::map<std::string, guestImageSpec, std::less<>> saved;
};

// Small image files, each different.
inline std::vector<std::pair<std::string, std::string>> smallImage(int seed = 0) {
  std::vector<std::pair<std::string, std::string>> out;
  int i = 0;
  for (const char* name : {"kernel", "initrd", "root.sqfs", "cmdline", "cache-empty.ext4.gz"}) {
    out.emplace_back(name, standin::patterned(20000 + 1000 * i, seed + i));
    i++;
  }
  return out;
}

// Writes an image folder by hand: the boot files, and "version.txt" when `version` is set.
inline void writeImage(const std::string& dir, const std::string& version) {
  ASSERT_TRUE(base::fs::MkdirAll(dir));
  for (const char* name : {"kernel", "initrd", "root.sqfs", "cmdline"}) {
    ASSERT_TRUE(base::fs::WriteAtomic(base::fs::Join(dir, name), std::string("old ") + name));
  }
  if (!version.empty()) {
    ASSERT_TRUE(base::fs::WriteAtomic(base::fs::Join(dir, "version.txt"), version + "\n"));
  }
}

}  // namespace client::guestrig
