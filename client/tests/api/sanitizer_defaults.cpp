// Defaults for AddressSanitizer in this test program (the environment's
// ASAN_OPTIONS still apply on top).
//
// The HTTPS tests load glib-networking, and with it GnuTLS, which keeps
// thread-local data in dynamically allocated TLS blocks. With g++ 12's
// runtime on Debian 12, LeakSanitizer's end-of-run scan then reads a bogus
// range for one of those blocks and dies with SIGSEGV in its tracer thread
// ("Tracer caught signal 11", "DTLS ... at 0x0004..."), failing every test
// that ran a handshake although nothing leaked. Not intercepting
// __tls_get_addr keeps the scan away from those blocks; it only means such
// blocks are not scanned as roots, which could add a false report, never
// hide a real one. Without ASan this function is never called.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
