/*
 * Splits a URI into a lower-cased scheme, an authority and a path, and refuses authorities whose
 * bracketed host or NFKC form would be misread. split_uri cleans the text first, then takes the
 * scheme, the authority after "//", and the path up to "?" or "#". is_file_uri looks only at the
 * scheme that split_uri finds. percent_decode works on a path by itself and decodes escapes only
 * inside runs of ASCII bytes.
 */
#include "knowledge/uri_split.hpp"

#include <arpa/inet.h>
#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "knowledge/errors.hpp"
#include "text/repr.hpp"
#include "text/unicode.hpp"

namespace korvel::knowledge {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(char c) {
  return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// An IPv4 address as Python's ipaddress module reads one: four decimal octets, no
// leading zeros.
bool is_ipv4(const std::string& host) {
  if (host.find('\0') != std::string::npos) return false;
  in_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

// An IPv6 address, with an optional non-empty zone after "%".
bool is_ipv6(const std::string& host) {
  if (host.find('\0') != std::string::npos) return false;
  // The zone after the single "%" must not be empty and must hold no second "%". Only the text
  // before it reaches inet_pton, so "fe80::1%eth0" passes and "fe80::1%" does not.
  const std::size_t zone = host.find('%');
  if (zone != std::string::npos && (zone + 1 == host.size() || host.find('%', zone + 1) != std::string::npos)) {
    return false;
  }
  in6_addr addr{};
  return inet_pton(AF_INET6, host.substr(0, zone).c_str(), &addr) == 1;
}

void check_bracketed_host(const std::string& host) {
  // Worked example: "v1.x" stops at i=2 on "." with "x" after it, so it passes. "v.x" has no hex
  // digit (i==1), and "v1." has nothing after the dot.
  if (!host.empty() && host[0] == 'v') {
    // "v", hex digits, ".", at least one more character
    std::size_t i = 1;
    while (i < host.size() && is_hex(host[i])) ++i;
    if (i == 1 || i + 1 >= host.size() || host[i] != '.') throw InvalidContent("IPvFuture address is invalid");
    return;
  }
  if (is_ipv4(host)) throw InvalidContent("An IPv4 address cannot be in brackets");
  if (!is_ipv6(host)) throw InvalidContent(text::repr(host) + " does not appear to be an IPv4 or IPv6 address");
}

// Characters such as U+2100 (a/c) turn into delimiters under NFKC, which host-name
// normalisation applies later; such an authority is refused.
void check_nfkc(const std::string& authority) {
  // NFKC leaves ASCII text unchanged, so ASCII needs no check.
  if (authority.empty() || is_ascii(authority)) return;
  std::string n;
  // Delimiters already present are dropped first, so any delimiter found in the result must have
  // come from NFKC.
  for (char c : authority) {
    if (c != '@' && c != ':' && c != '#' && c != '?') n.push_back(c);
  }
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> folded(
      utf8proc_NFKC(reinterpret_cast<const utf8proc_uint8_t*>(n.c_str())), &std::free);
  if (!folded) return;  // text utf8proc cannot read (a lone surrogate) has no such characters
  const std::string_view normal(reinterpret_cast<const char*>(folded.get()));
  if (normal == n) return;
  if (normal.find_first_of("/?#@:") != std::string_view::npos) {
    throw InvalidContent("netloc '" + authority + "' contains invalid characters under NFKC normalization");
  }
}

}  // namespace

UriParts split_uri(std::string_view uri) {
  std::size_t first = 0;
  while (first < uri.size() && static_cast<unsigned char>(uri[first]) <= 0x20) ++first;
  std::string url;
  url.reserve(uri.size() - first);
  for (char c : uri.substr(first)) {
    if (c != '\t' && c != '\r' && c != '\n') url.push_back(c);
  }

  UriParts out;
  std::string_view rest = url;
  const std::size_t colon = rest.find(':');
  // A scheme needs a letter first and then only letters, digits, "+", "-" or ".". Otherwise the
  // colon stays in the path, as in "1a:b".
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0])) {
    bool all = true;
    for (char c : rest.substr(0, colon)) all = all && is_scheme_char(c);
    if (all) {
      // c | 0x20 is applied to letters only, so digits and "+-." pass through unchanged.
      for (char c : rest.substr(0, colon)) out.scheme.push_back(static_cast<char>(c | (is_ascii_alpha(c) ? 0x20 : 0)));
      rest.remove_prefix(colon + 1);
    }
  }
  if (rest.starts_with("//")) {
    const std::size_t end = rest.find_first_of("/?#", 2);
    out.authority = std::string(rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2));
    // rest keeps the "/", "?" or "#" that begins what follows. It becomes empty when the authority
    // runs to the end.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    const std::size_t open = out.authority.find('[');
    const std::size_t close = out.authority.find(']');
    // Having only one of "[" and "]" is refused. With both, the host is the text between the first
    // "[" and the next "]".
    if ((open == std::string::npos) != (close == std::string::npos)) throw InvalidContent("Invalid IPv6 URL");
    if (open != std::string::npos) {
      const std::size_t host_end = out.authority.find(']', open + 1);
      check_bracketed_host(out.authority.substr(open + 1, host_end == std::string::npos ? std::string::npos
                                                                                         : host_end - open - 1));
    }
  }
  out.path = std::string(rest.substr(0, rest.find_first_of("?#")));
  // This runs after the bracket checks, so a bracket error is reported first.
  check_nfkc(out.authority);
  return out;
}

bool is_file_uri(std::string_view uri) { return split_uri(uri).scheme == "file"; }

std::string percent_decode(std::string_view path) {
  // A path without "%" is returned as is, including any invalid UTF-8.
  if (path.find('%') == std::string_view::npos) return std::string(path);
  std::string out;
  out.reserve(path.size());
  std::string run;  // bytes of the current ASCII run, escapes decoded
  auto flush = [&] {
    out += text::decode_utf8_replace(run);
    run.clear();
  };
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    // Raw bytes of 0x80 and above are copied without decoding. The run is flushed first, so "%C3"
    // followed by a raw byte is decoded alone.
    if (static_cast<unsigned char>(c) >= 0x80) {
      flush();
      out.push_back(c);
    } else if (c == '%' && i + 2 < path.size() && is_hex(path[i + 1]) && is_hex(path[i + 2])) {
      // Worked example: "%C3%A9" puts bytes C3 A9 into one run, and the next flush decodes them
      // together to "é".
      run.push_back(static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2])));
      i += 2;
    } else {
      run.push_back(c);
    }
  }
  flush();
  return out;
}

}  // namespace korvel::knowledge
