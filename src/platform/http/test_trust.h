// For tests only; the product never includes this header. A test stack with a CA of its own
// (tests/infra/README.md) is trusted by the clients that code under test builds for itself, the
// session's Matrix client among them, without a way into the product to change its trust.
#pragma once

#include <filesystem>
#include <optional>

namespace mvx::http {

// The trust anchors of every Client made afterwards whose options name no `ca_file` (as if
// they named this one). Certificates are checked as always; only the anchors change. Unset:
// the system's CA store again.
void set_default_ca_file_for_tests(std::optional<std::filesystem::path> ca_file);

}  // namespace mvx::http
