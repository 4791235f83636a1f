/*
 * Expands a small set of printf-style verbs over typed arguments and quotes text with escapes.
 * formatArgs walks the format once, taking arguments in order, and writes a mismatch into the
 * output as a "%!" marker instead of failing. The first error given to %w is also returned beside
 * the text.
 */
#include "core/printf.h"

#include <fmt/format.h>
#include <utf8proc.h>

namespace qv {
namespace {

std::string plain(const Arg& a) {
  if (auto s = a.text()) return *s;
  if (auto i = a.integer()) return std::to_string(*i);
  // Reached only when the argument is neither text nor integer; it must then hold an error, as the
  // result is dereferenced unchecked.
  return a.error()->text();
}

std::string typeName(const Arg& a) {
  if (a.text()) return "string";
  if (a.integer()) return "int";
  return "error";
}

bool printable(utf8proc_int32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // A byte that does not start valid UTF-8 is escaped alone, as in \xff, and decoding resumes at
    // the next byte.
    if (n <= 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          out.append(s.substr(i, static_cast<size_t>(n)));
        } else if (cp < 0x80) {
          out += fmt::format("\\x{:02x}", cp);
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", cp);
        } else {
          out += fmt::format("\\U{:08x}", cp);
        }
    }
    i += static_cast<size_t>(n);
  }
  out += '"';
  return out;
}

Formatted formatArgs(std::string_view f, std::span<const Arg> args) {
  Formatted out;
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out.text += f[i];
      continue;
    }
    if (i + 1 >= f.size()) {
      out.text += "%!(NOVERB)";
      break;
    }
    // The verb is the single byte after '%', with no flags or widths: "%5d" with 7 takes '5' as an
    // unknown verb and gives "%!5(int=7)d".
    const char verb = f[++i];
    if (verb == '%') {
      out.text += '%';
      continue;
    }
    // "%%" was handled above and uses no argument, so only real verbs can run out of them.
    if (next >= args.size()) {
      out.text += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const Arg& a = args[next++];
    switch (verb) {
      case 's':
      case 'v':
        out.text += plain(a);
        break;
      case 'd':
        if (auto n = a.integer()) {
          out.text += std::to_string(*n);
        } else {
          // For the text "x" this gives "%!d(string=x)".
          out.text += fmt::format("%!d({}={})", typeName(a), plain(a));
        }
        break;
      case 'q':
        out.text += quote(plain(a));
        break;
      case 'w':
        if (auto e = a.error()) {
          out.text += e->text();
          // A later %w still adds its text but does not replace the first wrapped error.
          if (!out.wrapped) out.wrapped = *e;
        } else {
          out.text += fmt::format("%!w({}={})", typeName(a), plain(a));
        }
        break;
      default:
        out.text += fmt::format("%!{}({}={})", verb, typeName(a), plain(a));
    }
  }
  // Unused arguments are listed at the end: 1 and "x" left over give "%!(EXTRA int=1, string=x)".
  if (next < args.size()) {
    out.text += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out.text += ", ";
      out.text += typeName(args[k]) + "=" + plain(args[k]);
    }
    out.text += ")";
  }
  return out;
}

}  // namespace qv
