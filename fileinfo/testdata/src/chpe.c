/* A load configuration whose hybrid metadata pointer is set: the linker
   points directory 10 at this symbol. 328 bytes for 64-bit images (the
   pointer at byte 200), 196 for 32-bit ones (at byte 124). */
#if defined(__i386__)
const unsigned int _load_config_used[49] = {196, [31] = 0x1234};
#else
const unsigned int _load_config_used[82] = {328, [50] = 0x1234};
#endif
