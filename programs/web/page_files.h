// The files tarnix web serves, a fixed list: the page's own and the chart library's, read once
// at start from where they are installed. No other path of the file system is ever served.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::tool::web {

struct PageFile {
  std::string_view url;   ///< "/main.js"
  std::string_view name;  ///< the file's name in its folder
  std::string_view content_type;
  bool library;  ///< the chart library's (from npm), not the page's own
};

/// Every file served.
extern const std::vector<PageFile> kPageFiles;

/// The folders the files are read from.
struct PageDirs {
  std::string page;     ///< index.html, style.css and the page's modules
  std::string library;  ///< the chart library's files
};

/// Installed beside the program (PREFIX/share/tarnix/web and its lib/), else the source tree
/// the program was built from (programs/web/page and the npm packages in programs/web).
PageDirs find_page_dirs();

struct LoadedFile {
  std::string content_type;
  std::string body;
};

/// Reads every file of the list by its URL; `missing` names those that could not be read.
std::map<std::string, LoadedFile> load_page(const PageDirs &dirs,
                                            std::vector<std::string> *missing);

}  // namespace tarnix::tool::web
