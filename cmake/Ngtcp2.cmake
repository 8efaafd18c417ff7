# QUIC for the peer-to-peer path: ngtcp2 with its GnuTLS crypto backend.
# The 0.x API changes between releases, so the version is pinned exactly.
# Included at the end of src/CMakeLists.txt.
pkg_check_modules(TEAMLINE_NGTCP2 REQUIRED IMPORTED_TARGET
  libngtcp2=0.12.1 libngtcp2_crypto_gnutls=0.12.1 gnutls)
target_link_libraries(teamline_core PUBLIC PkgConfig::TEAMLINE_NGTCP2)
