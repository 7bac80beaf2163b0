// The file's lines as sections of keys: the INI layer of CiA 306 files, below the meanings.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnix_od.hpp"

namespace tarnix::od {

/// One [section] with its keys; sections of the same name are merged into the first.
struct Section {
  std::string name;  ///< as written
  int line = 0;
  Keys keys;
};

/// The most keys a file may hold, so a hostile file cannot make the reader allocate without end.
inline constexpr std::size_t kMaxKeys = 1000000;

/// ASCII lower case, for names compared in any case.
std::string lowercase(std::string_view text);
bool equal_ignoring_case(std::string_view a, std::string_view b);

/// Cuts text into sections. A UTF-8 BOM is skipped; lines end in LF, CR LF or CR; blanks
/// around names, values and '=' are dropped; a line whose first character is ';' is a comment
/// (a ';' after a value is part of it). A key given twice keeps the first value: a warning when
/// both agree, an error when they differ; in an object list a position given twice with two
/// values keeps both keys, for the reader to read both objects. A line that is no section, key
/// or comment is an error.
std::vector<Section> read_sections(std::string_view text, const std::string &file,
                                   Diagnostics &diagnostics);

/// A whole file of at most kMaxFileBytes; nullopt, with an error for the file, when it cannot
/// be opened or read (with the system's reason: "cannot be opened: No such file or directory"),
/// is no regular file ("a FIFO, not a regular file: not read": a FIFO, a device or a socket is
/// refused at once, before it could hold the reader) or is larger.
std::optional<std::string> read_file(const std::filesystem::path &path, Diagnostics &diagnostics);

}  // namespace tarnix::od
