/*
 * The optional platform hooks and the current form they give. Nothing in
 * the daemon installs the hooks, so the form in use is 0.
 */
#ifndef QXMD_FORM_H
#define QXMD_FORM_H

#include <stdint.h>

/* Optional platform hooks; nothing in the daemon installs them. */
typedef struct {
  int (*m_start)(void);    /* slot 0: negative ends the run at once */
  void (*m_end)(void);     /* slot 1: after the final power-down */
  int16_t (*m_form)(void); /* slot 2: the current form */
} QXMD_Hooks;
extern const QXMD_Hooks* g_hooks;

/* The current form: hook slot 2, or 0. */
int16_t CurrentForm(void);

#endif /* QXMD_FORM_H */
