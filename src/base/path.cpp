/*
 * Reworks paths as text alone, without asking the file system. Clean splits at slashes, keeps the
 * surviving elements on a stack and joins them again. Join and Dir build a raw string and leave
 * the tidying to Clean, and Rel cleans both arguments first because it compares them element by
 * element.
 */
#include "base/path.h"

#include <algorithm>
#include <vector>

namespace qarc::fs {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
#ifdef _WIN32
  // "//server/share/…", "//?/C:/…" and "//./C:/…" (the "\\…" forms written with slashes) keep their two leading
  // slashes and their first two elements, which ".." never climbs above.
  const bool prefixed = path.size() > 2 && path[1] == '/' && path[0] == '/' && path[2] != '/';
#else
  const bool prefixed = false;
#endif
  const size_t floor = prefixed ? 2 : 0;
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || (part == "." && !(prefixed && parts.empty()))) continue;  // "//./" keeps its "."
    if (part == "..") {
      // A ".." removes the element before it. With nothing left to remove it is kept in a relative
      // path and dropped in a rooted one: "a/../../b" gives "../b", "/a/../../b" gives "/b".
      if (parts.size() > floor && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  // A prefix names a share or a device only with both its elements; "//x" alone is "/x".
  std::string out = prefixed && parts.size() >= 2 ? "//" : rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s += '/';
  s += b;
  return Clean(s);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 0 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t i = path.rfind('/');
  if (i != std::string_view::npos) path = path.substr(i + 1);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  size_t i = path.rfind('/');
  // The slash stays in the cut, so "/a" gives "/" and not the "." of an empty path.
  return Clean(i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1));
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  bool baseSlashed = !base.empty() && base[0] == '/';
  bool targSlashed = !targ.empty() && targ[0] == '/';
  if (baseSlashed != targSlashed)
    return Fail(Error("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath)));
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    // Equal paths returned earlier, so a differing element ends this loop; two equal strings would
    // keep it running forever.
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // The name of the directory that ".." left is unknown, so there is no way back down into it.
  if (base.compare(b0, bi - b0, "..") == 0)
    return Fail(Error("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath)));
  if (b0 != bl) {
    // One ".." per base element left over: from "a/b/c" to "a/d" the rest "b/c" has one slash,
    // giving "../../d".
    size_t seps = std::count(base.begin() + b0, base.end(), '/');
    std::string out = "..";
    for (size_t k = 0; k < seps; ++k) out += "/..";
    if (tl != t0) {
      out += '/';
      out += targ.substr(t0);
    }
    return out;
  }
  return targ.substr(t0);
}

}  // namespace qarc::fs
