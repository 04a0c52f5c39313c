// Makes the local VM's guest image on this computer, when the build's image table names
// no published digests: Debian's kernel package and busybox-static, fetched with
// `apt-get download` (apt checks them against its signed lists), become the kernel and
// the initrd; the sandbox's root file system (made here as well, rootfs_build.h) with this
// program as the guest server becomes root.sqfs. The image maker is the script the build
// tree makes its test image with, carried inside the program. The table of the files made
// (name, size, SHA-256) is written beside them as "image.json".
//
//   guestBuild b;                        // this program, the computer's apt
//   auto ok = b.Run(ctx, dataDir, staging, progress);   // staging then holds the image
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "client/vm/rootfs_build.h"

namespace client {

struct guestBuild {
  // The guest server copied into the image; empty: this program.
  std::string Server{};
  std::string AptGet = "apt-get";
  std::string AptCache = "apt-cache";
  std::string Bash = "bash";

  // Makes the image's files, "image.json" and nothing else in the folder `out`, which
  // exists and is empty. Installs the sandbox's root file system of the data folder first
  // when it is not ready.
  base::Result<void> Run(const base::Context& ctx, const std::string& dataDir, const std::string& out,
                         const SetupProgress& progress) const;
};

// Whether the built-in table leaves this image to be made here: no file has a digest.
bool guestImageMadeHere(std::string_view processor);

// The image maker's script text.
std::string_view guestImageScript();

}  // namespace client
