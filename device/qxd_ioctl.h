/*
 * Driver requests, buffers and chip registers of the two sensor nodes.
 *
 * Every request is a fixed 32-bit number in the Linux ioctl encoding
 * (bits 0-7 nr, 8-15 type, 16-29 size, 30-31 direction: 0 none, 1 write,
 * 2 read, 3 read/write). The drivers match the whole number. For several
 * requests the size field does not describe the buffer the daemon passes;
 * the numbers are fixed all the same.
 */
#ifndef QXD_IOCTL_H
#define QXD_IOCTL_H

#include <stdint.h>

/* Device nodes. */
constexpr char QXD_MAG_NODE[] = "/dev/qxm7406_dev";
constexpr char QXD_ACC_NODE[] = "/dev/mma8452_daemon";

/* Magnetometer requests, type 'c'.        number        dir  size nr  buffer
 * passed */
// clang-format off
constexpr uint32_t MAG_IOC_WRITE_REGS       = 0x40046301u; /* W    4   1  16-byte register-write buffer */
constexpr uint32_t MAG_IOC_READ_REGS        = 0xC0046302u; /* RW   4   2  16-byte register-read buffer */
constexpr uint32_t MAG_IOC_RESET            = 0x00006303u; /* -    0   3  none (null argument) */
constexpr uint32_t MAG_IOC_SET_MODE         = 0x40026304u; /* W    2   4  one byte: the CNTL1 value */
constexpr uint32_t MAG_IOC_GET_DATA         = 0x80086305u; /* R    8   5  MagRawBlock (8 bytes) */
constexpr uint32_t MAG_IOC_SET_YPR          = 0x40186306u; /* W   24   6  YPRRecord (48 bytes) */
constexpr uint32_t MAG_IOC_GET_OPEN_STATUS  = 0x80046307u; /* R    4   7  int32 status (blocks) */
constexpr uint32_t MAG_IOC_GET_CLOSE_STATUS = 0x80046308u; /* R    4   8  int32 status (blocks) */
constexpr uint32_t MAG_IOC_GET_LAYOUT       = 0x80016309u; /* R    1   9  one unsigned byte */
constexpr uint32_t MAG_IOC_GET_OUTBIT       = 0x8001630Bu; /* R    1  11  one unsigned byte */
constexpr uint32_t MAG_IOC_GET_MATRICES     = 0x8094630Eu; /* R  148  14  148-byte layout-matrix buffer */
constexpr uint32_t MAG_IOC_GET_DELAY        = 0x80026330u; /* R    2  48  three int64 delays [ns] */
// clang-format on

/* Accelerometer requests, type 'a'.       number        dir  size nr  argument
 */
// clang-format off
constexpr uint32_t ACC_IOC_STOP             = 0x00006102u; /* -    0   2  none */
constexpr uint32_t ACC_IOC_START            = 0x00006103u; /* -    0   3  none */
constexpr uint32_t ACC_IOC_SET_CONFIG       = 0x40016110u; /* W    1  16  int32 holding 5 (first byte used) */
constexpr uint32_t ACC_IOC_READ             = 0x800D6108u; /* R   13   8  AccRawRecord */
// clang-format on

/* Buffer sizes [bytes]. */
constexpr unsigned QXD_REG_BUF_LEN = 16; /* register read/write buffer */
constexpr unsigned QXD_TX_MAX = 14;      /* data bytes per register write */
constexpr unsigned QXD_RX_MAX = 15;      /* registers per register read */
constexpr unsigned QXD_MATRICES_BUF_LEN = 148; /* first 72 bytes: 36 int16 */
constexpr unsigned ACC_RAW_RECORD_LEN = 13;    /* x, y, z int32 + one byte */

/* QX7406 registers.          address    use */
// clang-format off
constexpr uint8_t QX7406_REG_WIA    = 0x00; /* device id, 0x48 */
constexpr uint8_t QX7406_REG_INFO   = 0x01; /* information */
constexpr uint8_t QX7406_REG_ST1    = 0x02; /* status 1; first byte of a block */
constexpr uint8_t QX7406_REG_HXL    = 0x03; /* HXL..HZH: measurement data 0x03..0x08 */
constexpr uint8_t QX7406_REG_ST2    = 0x09; /* status 2; last byte of a block */
constexpr uint8_t QX7406_REG_CNTL1  = 0x0A; /* mode bits 0-3, output bit 4 */
constexpr uint8_t QX7406_REG_CNTL2  = 0x0B;
constexpr uint8_t QX7406_REG_ASTC   = 0x0C; /* self-test field: 0x40 on, 0x00 off */
// clang-format on
constexpr uint8_t QX7406_REG_I2CDIS = 0x0F;
constexpr uint8_t QX7406_REG_ASAX =
    0x10; /* ASAX, ASAY, ASAZ: fuse ROM 0x10..0x12 */

constexpr uint8_t QX7406_WIA_VALUE = 0x48;

/* CNTL1 values. */
constexpr uint8_t QX7406_MODE_POWER_DOWN = 0x00;
// clang-format off
constexpr uint8_t QX7406_MODE_SINGLE     = 0x01; /* | (outbit << 4) */
constexpr uint8_t QX7406_MODE_SELF_TEST  = 0x08; /* | (outbit << 4) */
constexpr uint8_t QX7406_MODE_FUSE_ROM   = 0x0F;
constexpr uint8_t QX7406_CNTL1_BIT16     = 0x10; /* output bit: 16-bit output */
// clang-format on

/* Status bits. */
constexpr uint8_t QX7406_ST1_DRDY = 0x01; /* measurement complete */
constexpr uint8_t QX7406_ST1_DOR = 0x02;  /* data overrun */
constexpr uint8_t QX7406_ST2_DERR = 0x04; /* data error */
constexpr uint8_t QX7406_ST2_HOFL = 0x08; /* magnetic sensor overflow */
constexpr uint8_t QX7406_ST2_BITM = 0x10; /* block holds 16-bit output */

#endif /* QXD_IOCTL_H */
