// Test support: Office packages written for the tests. Presentations (and damaged
// documents) are zips written here with libarchive's writer, entries deflated or stored as
// asked; the Word document is a real one, written by python3-docx.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/proc.h"

namespace agent::ziprig {

struct entry {
  std::string name;
  std::string data;
  bool stored = false;  // deflated unless set
};

inline std::string zip(const std::vector<entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // As zip writers do, no padding after the directory's end.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* to, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(to)->append(static_cast<const char*>(buf), n);
        return la_ssize_t(n);
      },
      nullptr);
  for (const auto& e : entries) {
    if (e.stored) {
      archive_write_zip_set_compression_store(a);
    } else {
      archive_write_zip_set_compression_deflate(a);
    }
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_filetype(ae, AE_IFREG);
    archive_entry_set_perm(ae, 0644);
    archive_entry_set_size(ae, la_int64_t(e.data.size()));
    EXPECT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << archive_error_string(a);
    for (size_t at = 0; at < e.data.size();) {
      la_ssize_t n = archive_write_data(a, e.data.data() + at, std::min<size_t>(e.data.size() - at, 1 << 20));
      if (n <= 0) {
        ADD_FAILURE() << archive_error_string(a);
        break;
      }
      at += size_t(n);
    }
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

inline const std::string kW = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";
inline const std::string kA = R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")";

// A Word body of these paragraphs, each a run of text.
inline std::string wordXML(const std::vector<std::string>& paragraphs) {
  std::string s = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document )" + kW + "><w:body>";
  for (const auto& p : paragraphs) s += "<w:p><w:r><w:t>" + p + "</w:t></w:r></w:p>";
  return s + "</w:body></w:document>";
}
// A slide whose one text box holds these paragraphs.
inline std::string slideXML(const std::vector<std::string>& paragraphs) {
  std::string s = R"(<?xml version="1.0" encoding="UTF-8"?><p:sld xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" )" +
                  kA + "><p:cSld><p:spTree><p:sp><p:txBody>";
  for (const auto& p : paragraphs) s += "<a:p><a:r><a:t>" + p + "</a:t></a:r></a:p>";
  return s + "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

// With OFFICE_SEED_DIR set, the packages of the tests are left there as the fuzzers' seeds.
inline void seed(const std::string& name, const std::string& bytes) {
  if (const char* dir = std::getenv("OFFICE_SEED_DIR")) {
    std::string file = name;
    for (char& c : file) c = std::isalnum(static_cast<unsigned char>(c)) || c == '.' ? c : '-';
    (void)base::fs::WriteAtomic(std::string(dir) + "/" + file, bytes);
  }
}

// The real .docx: two paragraphs (the first with a line break), a tab, and a table of two
// cells, as python3-docx writes it with its own template's namespaces, relationships and
// styles.
inline std::string realDocx(const std::string& dir) {
  const std::string path = dir + "/real.docx";
  const char* script = R"(import sys, docx
d = docx.Document()
p = d.add_paragraph("First paragraph")
p.add_run().add_break()
p.add_run("after the break")
d.add_paragraph("Second\tparagraph")
t = d.add_table(rows=1, cols=2)
t.cell(0, 0).text = "left cell"
t.cell(0, 1).text = "right cell"
d.save(sys.argv[1])
)";
  auto r = base::proc::Run(base::Background(), {.path = "/usr/bin/python3", .args = {"-c", script, path},
                                                .output = base::proc::Output::kCombined});
  if (!r.ok()) {
    ADD_FAILURE() << "python3-docx could not write the document (scripts/install-deps installs it): " << r.output;
    return "";
  }
  auto bytes = base::fs::ReadFile(path);
  EXPECT_TRUE(bytes) << bytes.error().message();
  seed("real.docx", bytes.value_or(""));
  return bytes.value_or("");
}

}  // namespace agent::ziprig
