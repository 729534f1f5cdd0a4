// Forward declarations of the Matrix client layer's handle types, for code that only holds
// them (the application state). The layer itself defines them.
#pragma once

namespace mvx::matrix {
class Client;
}  // namespace mvx::matrix

namespace mvx::matrix::e2ee {
class VerificationRequest;
class SasFlow;
}  // namespace mvx::matrix::e2ee
