/*
 * Locates the web page's files on disk and reads them into memory. find_page_dirs settles the two
 * folders, load_page joins them with the rows of kPageFiles, and the server then looks up the
 * resulting map by the same URLs it registers as routes.
 */
#include "page_files.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarnix::tool::web {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kCss = "text/css; charset=utf-8";
constexpr std::string_view kJs = "text/javascript; charset=utf-8";

/// The files' place under an installation prefix, relative to the program in PREFIX/bin.
constexpr std::string_view kInstalledPage = "../share/tarnix/web";
constexpr std::string_view kInstalledLibrary = "../share/tarnix/web/lib";

std::filesystem::path program_dir() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self.parent_path();
}

}  // namespace

// `name` is relative to the folder that `library` selects, so the URL's "lib/" is not repeated in
// it.
const std::vector<PageFile> kPageFiles = {
    {"/", "index.html", kHtml, false},
    {"/style.css", "style.css", kCss, false},
    {"/main.js", "main.js", kJs, false},
    {"/api.js", "api.js", kJs, false},
    {"/views.js", "views.js", kJs, false},
    {"/charts.js", "charts.js", kJs, false},
    {"/lib/uPlot.esm.js", "uPlot.esm.js", kJs, true},
    {"/lib/uPlot.min.css", "uPlot.min.css", kCss, true},
};

PageDirs find_page_dirs() {
  const std::filesystem::path dir = program_dir();
  std::error_code ec;
  // Only index.html is probed, and an error counts as absent. For a program at /usr/bin/tarnix the
  // page folder becomes /usr/share/tarnix/web.
  if (!dir.empty() && std::filesystem::exists(dir / kInstalledPage / "index.html", ec))
    return {(dir / kInstalledPage).lexically_normal().string(),
            (dir / kInstalledLibrary).lexically_normal().string()};
  return {TARNIX_WEB_PAGE_DIR, TARNIX_WEB_LIBRARY_DIR};
}

std::map<std::string, LoadedFile> load_page(const PageDirs &dirs,
                                            std::vector<std::string> *missing) {
  std::map<std::string, LoadedFile> files;
  for (const PageFile &file : kPageFiles) {
    const std::filesystem::path path =
        std::filesystem::path(file.library ? dirs.library : dirs.page) / file.name;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream body;
    if (in) body << in.rdbuf();
    // An empty file still counts as read: copying nothing sets the fail bit of `body`, not of
    // `in`. An unreadable one stays out of the map, and its URL is answered with 404.
    if (!in || in.bad()) {
      missing->push_back(path.string());
      continue;
    }
    files[std::string(file.url)] = {std::string(file.content_type), body.str()};
  }
  return files;
}

}  // namespace tarnix::tool::web
