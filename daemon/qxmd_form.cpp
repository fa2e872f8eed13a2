/*
 * The platform hooks and the current form (see qxmd_form.h).
 */
#include "daemon/qxmd_form.h"

const QXMD_Hooks* g_hooks = nullptr;

int16_t CurrentForm(void) {
  const QXMD_Hooks* hooks = g_hooks;
  if (hooks != nullptr && hooks->m_form != nullptr) return hooks->m_form();
  return 0;
}
