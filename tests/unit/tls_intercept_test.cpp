#include "proxy/tls/tls_intercept.hpp"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

namespace quorvin::proxy {
namespace {

std::string name(std::size_t i) { return "host-" + std::to_string(i) + ".test"; }

bool same_serial(const CertifiedKey& a, const CertifiedKey& b) {
  return ASN1_INTEGER_cmp(X509_get0_serialNumber(a.certificate.get()),
                          X509_get0_serialNumber(b.certificate.get())) == 0;
}

// An agent can ask for any number of names; the leaves kept for them must stay bounded,
// giving up the oldest first.
TEST(TlsInterceptor, LeafCacheKeepsAtMostItsCapacityAndGivesUpTheOldest) {
  constexpr std::size_t kCapacity = TlsInterceptor::kLeafCacheCapacity;
  static_assert(kCapacity == 1024);
  auto interceptor = TlsInterceptor::create();
  ASSERT_TRUE(interceptor.has_value()) << interceptor.error().message();
  TlsInterceptor& authority = **interceptor;

  auto oldest = authority.leaf_for(name(0));
  ASSERT_TRUE(oldest.has_value()) << oldest.error();
  std::optional<CertifiedKey> newest;
  for (std::size_t i = 1; i <= kCapacity; ++i) {
    auto leaf = authority.leaf_for(name(i));
    ASSERT_TRUE(leaf.has_value()) << leaf.error();
    ASSERT_EQ(authority.cached_leaves(), std::min(i + 1, kCapacity)) << "after " << i + 1 << " names";
    newest = std::move(*leaf);
  }

  // A recent name keeps its leaf: the very same certificate object.
  auto again = authority.leaf_for(name(kCapacity));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->certificate.get(), newest->certificate.get());
  EXPECT_EQ(again->key.get(), newest->key.get());
  EXPECT_EQ(authority.cached_leaves(), kCapacity);

  // The oldest one was given up: asking again makes a new leaf.
  auto remade = authority.leaf_for(name(0));
  ASSERT_TRUE(remade.has_value());
  EXPECT_NE(remade->certificate.get(), oldest->certificate.get());
  EXPECT_FALSE(same_serial(*remade, *oldest));
  EXPECT_EQ(authority.cached_leaves(), kCapacity);
}

}  // namespace
}  // namespace quorvin::proxy
