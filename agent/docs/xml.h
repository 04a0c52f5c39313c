// A lenient XML reader for the text parts of office packages. It hands its caller start
// tags, end tags and character data, and forgives what real writers and damaged files get
// wrong: entities it does not know stay as written, missing end tags are supplied, an end
// tag that matches nothing is dropped, and the end of the input closes whatever is still
// open. It fails only on what makes the bytes unreadable as text: invalid UTF-8, a
// declared encoding other than UTF-8, and a "<" that starts no tag.
//
//   struct lines : xmlEvents { ... };   // start("p"), text("Hello"), end("p"), ...
//   auto ok = xmlTokens(read, events);  // read: the next bytes of the part, 0 at its end
//
// Names are handed over by their local part ("w:t" comes as "t"); attributes, comments,
// processing instructions and the document type are passed over; CDATA is character data.
// The input streams through a small buffer, so a part is never held whole.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace agent {

inline const base::Error& ErrMalformedXML = base::Sentinel("malformed XML");
inline const base::Error& ErrXMLUTF8 = base::Sentinel("invalid UTF-8");

class xmlEvents {
 public:
  virtual ~xmlEvents() = default;
  virtual void start(std::string_view local) = 0;
  virtual void end(std::string_view local) = 0;
  // Character data with its references decoded, possibly in several pieces.
  virtual void text(std::string_view data) = 0;
};

// Reads up to `n` bytes into `buf`; 0 at the end of the input.
using xmlSource = std::function<base::Result<size_t>(char* buf, size_t n)>;

base::Result<void> xmlTokens(const xmlSource& src, xmlEvents& events);

}  // namespace agent
