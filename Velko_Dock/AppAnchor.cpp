// Keeps the application library non-empty until its components arrive.
namespace velko {
int appAnchor() { return 0; }
}  // namespace velko
