// A small strict reader of DER, for the few structures read out of certificate extensions
// (a TCB level INTEGER, the SEQUENCEs of OID and value of a platform extension).
//
//   base::crypto::DERReader r(value);
//   auto seq = r.Sequence();            // the contents of one SEQUENCE
//   auto oid = seq->OID();              // "1.2.840.113741.1.13.1.2"
//   auto n = seq->Integer();            // a signed integer that fits 64 bits
//   if (!seq->empty() || !r.empty()) ...// nothing may follow
//
// Lengths must be in their shortest definite form and lie inside the input; a reader
// that has failed keeps failing. `DERElement` writes one element in that same form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::crypto {

class DERReader {
 public:
  explicit DERReader(std::string_view der) : rest_(der) {}

  // The contents of the next element, which must be a SEQUENCE; the reader moves past it.
  Result<DERReader> Sequence();
  // The next element, an OBJECT IDENTIFIER, in dotted text.
  Result<std::string> OID();
  // The next element, an INTEGER that fits a signed 64-bit number.
  Result<int64_t> Integer();
  // The contents of the next element, an OCTET STRING.
  Result<std::string> OctetString();
  // The next element of any type: its tag byte and its contents.
  Result<std::pair<uint8_t, std::string_view>> Any();

  bool empty() const { return rest_.empty(); }
  // Fails when anything is left.
  Result<void> Finish() const;

 private:
  Result<std::string_view> expect(uint8_t tag, std::string_view what);
  std::string_view rest_;
};

// One element: the tag, the shortest definite length and the contents.
std::string DERElement(uint8_t tag, std::string_view contents);

}  // namespace base::crypto
