#pragma once

// The one form of a host every decision is made on: the name or address the resolver and
// the kernel will use, whatever spelling the agent chose.

#include <expected>
#include <string>
#include <string_view>

namespace quorvin::proxy {

// A host in canonical form: a domain in lower-case ASCII (international names in their
// xn-- form) without a trailing dot, an IPv4 address in dotted decimal (whatever number
// form it was written in, or an IPv4-mapped IPv6 literal), or "[IPv6]" compressed. The
// error says why the text is no host at all: control bytes, spaces, NUL, percent signs,
// invalid UTF-8, characters no host name holds, empty or overlong labels.
std::expected<std::string, std::string> canonical_host(std::string_view raw);

// The text to hand the resolver: brackets of an IPv6 literal dropped.
std::string_view lookup_name(std::string_view canonical);

}  // namespace quorvin::proxy
