/*
 * Answers an agent's DNS queries and its name-service-cache requests through lookup_for_agent.
 * That function canonicalizes each name, has the filter judge it, charges it to the name budget,
 * serves a fresh remembered answer, and otherwise resolves the name and judges its addresses.
 * NameMemory remembers each allowed answer by name with an expiry time. It also keeps, for each
 * address, the most recent names it was given out under. DNS replies are built with ldns from the
 * query's id, flags and question. A malformed or unsupported question gets REFUSED and a refused
 * name gets NXDOMAIN.
 */
#include "proxy/front/resolver.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <ldns/ldns.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "proxy/http/host.hpp"
#include "proxy/state.hpp"

namespace quorvin::proxy {
namespace {

constexpr std::string_view kTarget = "quorvin_proxy::resolver";
// The TTL the agent is told is the memory's lifetime in whole seconds, so the agent asks again
// about when the remembered answer expires.
constexpr std::uint32_t kTtl = std::chrono::seconds(NameMemory::kLifetime).count();
// What a reply over UDP may hold without EDNS, and the addresses it carries at most.
constexpr std::size_t kUdpReply = 512;
// At most this many records go into one DNS answer.
constexpr std::size_t kMaxAddresses = 8;

// The name-service cache protocol's version, request types and "no such host".
constexpr std::int32_t kNscdVersion = 2;
constexpr std::int32_t kHostNotFound = 1;

struct PacketFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Packet = std::unique_ptr<ldns_pkt, PacketFree>;

// The reply's wire form; nothing when it cannot be written.
std::optional<std::string> wire(const ldns_pkt* packet) {
  std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  // On success ldns hands over a buffer of its own; it is copied into the string and then freed.
  if (ldns_pkt2wire(&bytes, packet, &size) != LDNS_STATUS_OK) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(bytes), size);
  std::free(bytes);
  return out;
}

Packet reply_to(const ldns_pkt* query, ldns_pkt_rcode rcode) {
  Packet reply(ldns_pkt_new());
  // The query's id, opcode and RD flag are carried over so the client can match the reply; RA is
  // always set.
  ldns_pkt_set_id(reply.get(), ldns_pkt_id(query));
  ldns_pkt_set_qr(reply.get(), true);
  ldns_pkt_set_opcode(reply.get(), ldns_pkt_get_opcode(query));
  ldns_pkt_set_rd(reply.get(), ldns_pkt_rd(query));
  ldns_pkt_set_ra(reply.get(), true);
  ldns_pkt_set_rcode(reply.get(), static_cast<std::uint8_t>(rcode));
  const ldns_rr_list* question = ldns_pkt_question(query);
  // The question is cloned so the reply owns its copy; a query without a question gives an empty
  // question section.
  for (std::size_t i = 0; question != nullptr && i < ldns_rr_list_rr_count(question); ++i) {
    ldns_pkt_push_rr(reply.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(ldns_rr_list_rr(question, i)));
  }
  return reply;
}

std::string text_of(const asio::ip::address& address) {
  // IPv6 text is bracketed; remember and names_of build their keys the same way, so lookups by
  // address match.
  return address.is_v6() ? fmt::format("[{}]", address.to_string()) : address.to_string();
}

}  // namespace

void NameMemory::remember(const std::string& name, const std::vector<asio::ip::address>& addresses) const {
  const std::lock_guard lock(mutex_);
  // A full name map is emptied all at once, not trimmed; insert_or_assign replaces an earlier
  // answer and renews its expiry.
  if (answers_.size() >= kCapacity) answers_.clear();
  answers_.insert_or_assign(name, Answer{addresses, std::chrono::steady_clock::now() + kLifetime});
  for (const auto& address : addresses) {
    std::string key = text_of(address);
    auto [it, fresh] = names_.try_emplace(key);
    // order_ holds each address once, in the order first seen; an address seen again keeps its
    // place.
    if (fresh) order_.push_back(std::move(key));
    auto& names = it->second;
    // Given out again, a name becomes the most recent.
    std::erase(names, name);
    names.push_back(name);
    // Past kNamesPerAddress names, the oldest one (at the front) goes.
    if (names.size() > kNamesPerAddress) names.erase(names.begin());
    // Addresses first seen earliest are dropped, along with their names, until at most kCapacity
    // remain.
    while (order_.size() > kCapacity) {
      names_.erase(order_.front());
      order_.pop_front();
    }
  }
}

std::vector<std::string> NameMemory::names_of(const asio::ip::address& address) const {
  const std::lock_guard lock(mutex_);
  const auto it = names_.find(text_of(address));
  if (it == names_.end()) return {};
  // Reversed, so the most recent name comes first.
  return {it->second.rbegin(), it->second.rend()};
}

std::optional<std::vector<asio::ip::address>> NameMemory::addresses_of(const std::string& name) const {
  const std::lock_guard lock(mutex_);
  const auto it = answers_.find(name);
  // An expired answer is skipped, not erased; it goes when the map is cleared or the name is
  // remembered again.
  if (it == answers_.end() || it->second.until < std::chrono::steady_clock::now()) return std::nullopt;
  return it->second.addresses;
}

asio::awaitable<Lookup> lookup_for_agent(const ProxyState& state, std::string_view name) {
  const auto canonical = canonical_host(name);
  const auto refuse = [&](const FilterDecision& decision) {
    record_refusal(state, AuditMode::Dns, common::escape_bytes(name), 0, decision);
    // A refusal is recorded with the name as received, escaped, and port 0.
    return Lookup{true, {}};
  };
  if (!canonical) co_return refuse(FilterDecision{FilterDecision::Kind::Invalid, std::string(name)});
  // Judged before anything is asked: a refused name never reaches a resolver.
  if (auto refused = state.filter.decide_lookup(name, *canonical)) co_return refuse(*refused);
  // Nor does a new name under a wildcard whose names are used up.
  if (auto spent = spend_name(state, *canonical)) co_return refuse(*spent);
  // An answer given out moments ago holds as long as its lifetime says (the agent was told as
  // much): asked again, it is not looked up again.
  if (auto known = state.names.addresses_of(*canonical)) {
    record_allowed(state.audit.get(), AuditMode::Dns, *canonical, 0, "lookup");
    co_return Lookup{false, std::move(*known)};
  }
  const auto endpoints = co_await resolve(state.resolver_pool, std::string(lookup_name(*canonical)), 0);
  std::vector<asio::ip::address> addresses;
  for (const auto& e : endpoints) {
    // Duplicate addresses are dropped, keeping the resolver's order.
    if (std::ranges::find(addresses, e.address()) == addresses.end()) addresses.push_back(e.address());
  }
  // The addresses are judged against the name as asked; an answer refused here is not remembered,
  // so the next ask resolves the name again.
  const FilterDecision by_address = state.filter.decide_addresses(name, 0, addresses);
  if (!by_address.allowed()) co_return refuse(by_address);
  record_allowed(state.audit.get(), AuditMode::Dns, *canonical, 0, "lookup");
  state.names.remember(*canonical, addresses);
  co_return Lookup{false, std::move(addresses)};
}

asio::awaitable<std::optional<std::string>> answer_dns(const ProxyState& state, std::string_view query,
                                                      bool datagram) {
  ldns_pkt* parsed = nullptr;
  if (ldns_wire2pkt(&parsed, reinterpret_cast<const std::uint8_t*>(query.data()), query.size()) != LDNS_STATUS_OK) {
    // A reply needs the query's id, which is unknown here, so nothing is sent.
    co_return std::nullopt;  // not a message: no id to answer under
  }
  const Packet packet(parsed);
  if (ldns_pkt_qr(packet.get())) co_return std::nullopt;  // an answer sent to us: ignored
  const ldns_rr_list* question = ldns_pkt_question(packet.get());
  if (ldns_pkt_get_opcode(packet.get()) != LDNS_PACKET_QUERY || question == nullptr ||
      ldns_rr_list_rr_count(question) != 1) {
    // Anything but a standard query with exactly one question is refused.
    co_return wire(reply_to(packet.get(), LDNS_RCODE_REFUSED).get());
  }
  const ldns_rr* asked = ldns_rr_list_rr(question, 0);
  const ldns_rr_type type = ldns_rr_get_type(asked);
  // The name as ldns writes it: bytes outside letters, digits and hyphens come out escaped,
  // which the host rules then refuse as no host.
  char* written = ldns_rdf2str(ldns_rr_owner(asked));
  std::string name = written != nullptr ? written : "";
  std::free(written);
  // A trailing dot is dropped, but the root name "." is kept as it is.
  if (name.ends_with('.') && name.size() > 1) name.pop_back();
  // Only IN-class A and AAAA questions reach the lookup.
  if (ldns_rr_get_class(asked) != LDNS_RR_CLASS_IN || (type != LDNS_RR_TYPE_A && type != LDNS_RR_TYPE_AAAA)) {
    common::log::debug(kTarget, "DNS question of type {} for {} refused", static_cast<int>(type), common::escape_bytes(name));
    co_return wire(reply_to(packet.get(), LDNS_RCODE_REFUSED).get());
  }
  const Lookup found = co_await lookup_for_agent(state, name);
  // A refused name looks like a name that does not exist.
  if (found.refused) co_return wire(reply_to(packet.get(), LDNS_RCODE_NXDOMAIN).get());
  Packet reply = reply_to(packet.get(), LDNS_RCODE_NOERROR);
  std::size_t count = 0;
  for (const auto& address : found.addresses) {
    // A mapped address counts as IPv4 and is answered in an A record with the embedded address.
    const bool v4 = address.is_v4() || address.to_v6().is_v4_mapped();
    // A name with only IPv6 addresses, asked for A, gets NOERROR with an empty answer section.
    if ((type == LDNS_RR_TYPE_A) != v4 || count == kMaxAddresses) continue;
    ldns_rr* rr = ldns_rr_new();
    ldns_rr_set_owner(rr, ldns_rdf_clone(ldns_rr_owner(asked)));
    ldns_rr_set_type(rr, type);
    ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
    ldns_rr_set_ttl(rr, kTtl);
    if (v4) {
      const auto bytes = address.is_v4() ? address.to_v4().to_bytes()
                                         : asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_bytes();
      ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, bytes.size(), bytes.data()));
    } else {
      const auto bytes = address.to_v6().to_bytes();
      ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, bytes.size(), bytes.data()));
    }
    ldns_pkt_push_rr(reply.get(), LDNS_SECTION_ANSWER, rr);
    ++count;
  }
  auto bytes = wire(reply.get());
  // If the reply cannot be written, nothing is returned. Over TCP (datagram false) a long reply is
  // sent whole.
  if (datagram && bytes && bytes->size() > kUdpReply) {
    // Too long for a datagram: the client is told to ask again over TCP, which it cannot.
    Packet cut = reply_to(packet.get(), LDNS_RCODE_NOERROR);
    ldns_pkt_set_tc(cut.get(), true);
    bytes = wire(cut.get());
  }
  co_return bytes;
}

asio::awaitable<std::optional<std::string>> answer_name_service(const ProxyState& state, std::string_view key) {
  // The name ends at the first NUL, or at the end of the key if it has none.
  const std::string name(key.substr(0, key.find('\0')));
  const Lookup found = co_await lookup_for_agent(state, name);
  std::string addresses;
  std::string families;
  for (const auto& address : found.addresses) {
    // Only a plain IPv4 address goes as a 4-byte AF_INET entry; a mapped one is sent as 16 bytes
    // under AF_INET6.
    if (address.is_v4()) {
      const auto bytes = address.to_v4().to_bytes();
      addresses.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      families.push_back(static_cast<char>(AF_INET));
    } else {
      const auto bytes = address.to_v6().to_bytes();
      addresses.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      families.push_back(static_cast<char>(AF_INET6));
    }
  }
  // An allowed name that yields no addresses is also reported as not found.
  const bool ok = !found.refused && !families.empty();
  // The canonical name sent back is the name as asked, NUL-terminated.
  const std::string canon = ok ? name + '\0' : std::string();
  // version, found, address count, address bytes, canonical name bytes, error
  const std::int32_t head[6] = {kNscdVersion,
                                ok ? 1 : 0,
                                static_cast<std::int32_t>(families.size()),
                                static_cast<std::int32_t>(addresses.size()),
                                static_cast<std::int32_t>(canon.size()),
                                ok ? 0 : kHostNotFound};
  // The six int32 fields are written in host byte order, 24 bytes in all; when the name is not
  // found, the head is the whole reply.
  std::string reply(reinterpret_cast<const char*>(head), sizeof head);
  // The body comes in this order: address bytes, then one family byte per address, then the name.
  if (ok) reply += addresses + families + canon;
  co_return reply;
}

}  // namespace quorvin::proxy
