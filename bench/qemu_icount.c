/*
 * An instruction counter for qemu-user's TCG plugin interface, for
 * qxmd-count (bench/count_main.cpp) on any architecture qemu emulates:
 *
 *   qemu-aarch64 -L /usr/aarch64-linux-gnu -plugin ./libqxmd_icount.so \
 *     build/bench-aarch64/bench/qxmd-count
 *
 * It counts the guest instructions executed between successive calls of
 * qxmd_count_mark() and prints, at exit, one count per pair of calls, in
 * order, on one line each ("qxmd-icount: <count>"). Instructions of the
 * marker and of the driver's own loops (every function whose name starts
 * with "qxmd_count_") are not counted, so a count is what callgrind
 * reports as the inclusive cost of the functions the loop calls: their own
 * instructions and those of everything they call, library code included.
 *
 * The interface is declared here rather than taken from a header: Debian
 * ships qemu-user with plugin support but without qemu-plugin.h. qemu-user
 * 7.2 accepts plugins that declare API versions 0 to 1 (it reads the
 * exported int qemu_plugin_version, refuses it below 0 or above 1); the
 * functions below are the version-1 ones it exports, with their version-1
 * signatures. Only the per-block inline add and the per-instruction
 * callback are used, so the counts stay exact for any block shape.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define QXMD_EXPORT __attribute__((visibility("default")))

typedef uint64_t qemu_plugin_id_t;
typedef struct qemu_info_t qemu_info_t; /* only passed through */
struct qemu_plugin_tb;
struct qemu_plugin_insn;

enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS = 0 };
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 = 0 };

typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id,
                                               struct qemu_plugin_tb* tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index,
                                            void* userdata);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void* userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id,
                                           qemu_plugin_vcpu_tb_trans_cb_t cb);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
struct qemu_plugin_insn* qemu_plugin_tb_get_insn(
    const struct qemu_plugin_tb* tb, size_t idx);
const char* qemu_plugin_insn_symbol(const struct qemu_plugin_insn* insn);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb* tb,
                                              enum qemu_plugin_op op, void* ptr,
                                              uint64_t imm);
void qemu_plugin_register_vcpu_insn_exec_cb(struct qemu_plugin_insn* insn,
                                            qemu_plugin_vcpu_udata_cb_t cb,
                                            enum qemu_plugin_cb_flags flags,
                                            void* userdata);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id,
                                    qemu_plugin_udata_cb_t cb, void* userdata);
void qemu_plugin_outs(const char* string);

QXMD_EXPORT int qemu_plugin_version = 1;

enum { kMaxMarks = 256 };

static const char kMarker[] = "qxmd_count_mark";
static const char kDriverPrefix[] = "qxmd_count_";

/* Counted instructions so far, and their value at each marker call. The
 * driver is single-threaded; a second vCPU would only add to the one
 * total. */
static uint64_t g_count;
static uint64_t g_marks[kMaxMarks];
static unsigned g_nmarks;
static int g_overflow;

static int IsDriver(const char* sym) {
  return sym != NULL &&
         strncmp(sym, kDriverPrefix, sizeof(kDriverPrefix) - 1) == 0;
}

static void OnMark(unsigned int vcpu_index, void* userdata) {
  (void)vcpu_index;
  (void)userdata;
  if (g_nmarks < kMaxMarks) {
    g_marks[g_nmarks++] = g_count;
  } else {
    g_overflow = 1;
  }
}

static void OnTranslate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  (void)id;
  const size_t n = qemu_plugin_tb_n_insns(tb);
  uint64_t counted = 0;
  const char* prev = NULL;
  for (size_t i = 0; i < n; ++i) {
    struct qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, i);
    const char* sym = qemu_plugin_insn_symbol(insn);
    if (sym != NULL && strcmp(sym, kMarker) == 0) {
      /* Once per entry: on the marker's first instruction in this block
       * (its body has no branch back into itself). */
      if (prev == NULL || strcmp(prev, kMarker) != 0) {
        qemu_plugin_register_vcpu_insn_exec_cb(insn, OnMark,
                                               QEMU_PLUGIN_CB_NO_REGS, NULL);
      }
    } else if (!IsDriver(sym)) {
      ++counted;
    }
    prev = sym != NULL ? sym : "";
  }
  if (counted != 0) {
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64,
                                             &g_count, counted);
  }
}

static void OnExit(qemu_plugin_id_t id, void* userdata) {
  (void)id;
  (void)userdata;
  char line[64];
  for (unsigned k = 0; k + 1 < g_nmarks; k += 2) {
    snprintf(line, sizeof(line), "qxmd-icount: %llu\n",
             (unsigned long long)(g_marks[k + 1] - g_marks[k]));
    qemu_plugin_outs(line);
  }
  if (g_overflow || g_nmarks % 2 != 0) {
    qemu_plugin_outs("qxmd-icount: error: unpaired or too many marker calls\n");
  }
}

QXMD_EXPORT int qemu_plugin_install(qemu_plugin_id_t id,
                                    const qemu_info_t* info, int argc,
                                    char** argv) {
  (void)info;
  (void)argv;
  if (argc != 0) {
    fprintf(stderr, "qxmd-icount: takes no arguments\n");
    return 1;
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, OnTranslate);
  qemu_plugin_register_atexit_cb(id, OnExit, NULL);
  return 0;
}
