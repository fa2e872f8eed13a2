/*
 * The daemon's version and its compass library's as one text, as a
 * recording's header and the tools' --version give them.
 */
#ifndef QXMD_VERSION_H
#define QXMD_VERSION_H

/* "qxmd 20111216 library 1.0.0.809". The text is built once (no
   allocation) and stays valid. */
const char* QXMD_VersionText(void);

#endif /* QXMD_VERSION_H */
