// Process-wide state of the USB-sharing core.
namespace hqusbd {
// Reserved for the library's global settings.
int g_reserved = 0;
}  // namespace hqusbd
