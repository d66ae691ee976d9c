/* libquarncdhid: touch, key and button input for simulators, one HID session per simulator.
 *
 * Every function with a result returns 0 on success and a small positive code on failure; the
 * failure's text is then read with cdhid_last_error (one process-wide buffer, overwritten by the
 * next failure, so copy it at once). UDIDs are NUL-terminated UTF-8, compared without case.
 *
 *   cdhid_open          0, 1 (NULL udid, no device service), 2 (device not found), 3 (capability
 *                       missing), 4 (device side not answering); may block for tens of seconds
 *   cdhid_close         0, 1 (NULL udid)
 *   cdhid_touch         0, 1 (phase not 0/1/2), 2 (no open session), 5 (device refused or wedged)
 *   cdhid_key           0, 2, 3 (no keyboard capability), 5
 *   cdhid_button_press  0, 2, 5
 */
#ifndef QUARNCDHID_H
#define QUARNCDHID_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void cdhid_set_verbose(int32_t on);
const char* cdhid_last_error(void);
int32_t cdhid_open(const char* udid);
int32_t cdhid_close(const char* udid);
/* phase 0 begins, 1 moves, 2 ends a touch; x and y in 0..1 of the portrait screen. */
int32_t cdhid_touch(const char* udid, int32_t phase, double x, double y, uint32_t edge, uint32_t target);
/* down non-zero presses, 0 releases; the usage page is always the keyboard's. */
int32_t cdhid_key(const char* udid, uint32_t usage_page, uint32_t usage, int32_t down);
/* A press, a 60 ms hold and a release. */
int32_t cdhid_button_press(const char* udid, uint32_t usage_page, uint32_t usage);

#ifdef __cplusplus
}
#endif

#endif
