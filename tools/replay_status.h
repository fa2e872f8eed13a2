/*
 * qxmd-replay's exit statuses, shared by the run and its optional views.
 */
#ifndef QXMD_REPLAY_STATUS_H
#define QXMD_REPLAY_STATUS_H

constexpr int QXMD_REPLAY_OK = 0;
constexpr int QXMD_REPLAY_IO_ERROR = 1;  /* input not opened or not read,
                                            --save failed */
constexpr int QXMD_REPLAY_BAD_INPUT = 2; /* bad option or bad input line */

#endif /* QXMD_REPLAY_STATUS_H */
