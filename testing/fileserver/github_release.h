// For install tests: a GitHub release as its two addresses answer. The releases API
// ("GET /repos/{owner}/{repo}/releases/tags/{tag}") lists the assets with their name,
// size, "digest" ("sha256:<hex>", or null for an asset GitHub computed none for) and
// "browser_download_url"; the download address ("/{owner}/{repo}/releases/download/
// {tag}/{name}") answers 302 to the storage ("/file/release/{tag}/{name}"), which serves
// the bytes and names no digest.
//
//   standin::FileServer srv;
//   standin::serveGitHubRelease(srv, "k2-fsa", "sherpa-onnx", "v1.13.8", {{"rt.tar.bz2", bytes}});
//   fetcher.GitHubAPI = srv.url(""); downloads srv.url("/k2-fsa/sherpa-onnx/releases/download/v1.13.8/rt.tar.bz2")
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fileserver/fileserver.h"
#include "testing/fileserver/test_files.h"

namespace standin {

struct ReleaseAsset {
  std::string name;
  std::string bytes;
  bool digest = true;  // false: the API gives "digest": null
};

inline void serveGitHubRelease(FileServer& srv, const std::string& owner, const std::string& repo,
                               const std::string& tag, const std::vector<ReleaseAsset>& assets) {
  nlohmann::json list = nlohmann::json::array();
  int id = 1000;
  for (const ReleaseAsset& a : assets) {
    const std::string download = "/" + owner + "/" + repo + "/releases/download/" + tag + "/" + a.name;
    const std::string storage = "release/" + tag + "/" + a.name;
    srv.put(storage, a.bytes);
    srv.redirect(download, srv.url("/file/" + storage));
    list.push_back({{"url", srv.url("/repos/" + owner + "/" + repo + "/releases/assets/" + std::to_string(++id))},
                    {"id", id},
                    {"name", a.name},
                    {"label", ""},
                    {"state", "uploaded"},
                    {"content_type", "application/octet-stream"},
                    {"size", a.bytes.size()},
                    {"digest", a.digest ? nlohmann::json("sha256:" + digestOf(a.bytes)) : nlohmann::json()},
                    {"download_count", 0},
                    {"browser_download_url", srv.url(download)}});
  }
  nlohmann::json release = {{"url", srv.url("/repos/" + owner + "/" + repo + "/releases/1")},
                            {"id", 1},
                            {"tag_name", tag},
                            {"name", tag},
                            {"draft", false},
                            {"prerelease", false},
                            {"assets", list}};
  srv.answer("/repos/" + owner + "/" + repo + "/releases/tags/" + tag, release.dump(),
             {{"Content-Type", "application/json; charset=utf-8"}});
}

}  // namespace standin
