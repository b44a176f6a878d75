// Anchor for the backend libraries so that each has at least one source while it is being filled in.
namespace platform {
int backendAnchor() { return 0; }
}  // namespace platform
