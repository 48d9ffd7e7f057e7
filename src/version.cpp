// Keeps every module library non-empty while its folder is being filled.
namespace quarrow {
const char* version() { return "0.1.0"; }
}  // namespace quarrow
