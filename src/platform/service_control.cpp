// Placeholder: replaced by the real implementation.
#include "platform/service_control.h"
int svc_start_dispatcher(const char *, service_main_fn) { return 0; }
int svc_register_handler(const char *, service_handler_fn) { return 0; }
int svc_report_status(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
scm_handle *scm_open() { return nullptr; }
void scm_close(scm_handle *) {}
svc_handle *svc_open(scm_handle *, const char *) { return nullptr; }
void svc_close(svc_handle *) {}
svc_handle *svc_create(scm_handle *, const char *, const char *, const char *) { return nullptr; }
int svc_start(svc_handle *) { return 0; }
int svc_control_stop(svc_handle *) { return 0; }
int svc_query_state(svc_handle *, uint32_t *) { return 0; }
int svc_delete(svc_handle *) { return 0; }
