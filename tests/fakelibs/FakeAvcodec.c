/* Reports version 1.2.3 so a test can tell it from the system's library. */
unsigned avcodec_version(void) {
    return (1u << 16) | (2u << 8) | 3u;
}
