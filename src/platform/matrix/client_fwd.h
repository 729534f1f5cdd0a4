// Forward declarations of the Matrix client layer's handle types, for code that only holds
// them (the application state). The layer itself defines them.
#pragma once

namespace mvx::matrix {
class Client;
class VerificationRequest;
class SasVerification;
}  // namespace mvx::matrix
