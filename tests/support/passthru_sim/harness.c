/* Drives a PassThru library through one diagnostic session, the way a host does:
 * dlopen, Open, ReadVersion, READ_VBATT, Connect ISO 15765 at 500 kbit/s, SET_CONFIG and
 * GET_CONFIG, a flow-control filter, WriteMsgs of an OBD VIN request, ReadMsgs until the answer
 * (bounded), an empty ReadMsgs that must block for its time-out, Disconnect, Close.
 *
 *   passthru_sim_harness --probe                exit 0 at once (can this binary run here?)
 *   passthru_sim_harness <library.so> [pause]   exit 0 when every step did what it should;
 *                                               pause: milliseconds of idleness after Open
 *
 * Prints one line per call ("PassThruOpen status=0 device=13697025"); on a failure the line ends
 * with the library's last-error text and the harness exits 1. Built for x86-64 and for i386. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "j2534/passthru_api.h"

#define X(position, name, type) static type p_##name;
PASSTHRU_FUNCTIONS(X)
#undef X

static int Resolve(void* lib) {
#define X(position, name, type)             \
  p_##name = (type)dlsym(lib, #name);       \
  if (p_##name == NULL && position != 13) { \
    printf("missing export %s\n", #name);   \
    return 0;                               \
  }
  PASSTHRU_FUNCTIONS(X)
#undef X
  return 1;
}

/* Prints the call's line; on failure adds the last error and returns 0. */
static int Report(const char* call, int32_t status, int32_t want, const char* detail) {
  char error[PASSTHRU_TEXT_SIZE] = "";
  if (status != want && p_PassThruGetLastError(error) != STATUS_NOERROR) strcpy(error, "?");
  printf("%s status=%d%s%s%s%s\n", call, (int)status, *detail ? " " : "", detail,
         status != want ? " error=" : "", status != want ? error : "");
  fflush(stdout);
  return status == want;
}

static long long NowMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void SetId(PASSTHRU_MSG* msg, uint32_t protocol, uint32_t id) {
  memset(msg, 0, sizeof *msg);
  msg->ProtocolID = protocol;
  msg->DataSize = 4;
  msg->Data[0] = (uint8_t)(id >> 24);
  msg->Data[1] = (uint8_t)(id >> 16);
  msg->Data[2] = (uint8_t)(id >> 8);
  msg->Data[3] = (uint8_t)id;
}

static void SleepMs(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

static int Session(long pause_ms) {
  char detail[256];
  uint32_t device = 0, channel = 0, filter = 0, vbatt = 0;

  int32_t st = p_PassThruOpen(NULL, &device);
  snprintf(detail, sizeof detail, "device=%u", device);
  if (!Report("PassThruOpen", st, STATUS_NOERROR, detail)) return 0;
  if (pause_ms > 0) SleepMs(pause_ms);

  char firmware[PASSTHRU_TEXT_SIZE], dll[PASSTHRU_TEXT_SIZE], api[PASSTHRU_TEXT_SIZE];
  st = p_PassThruReadVersion(device, firmware, dll, api);
  snprintf(detail, sizeof detail, "api=%s", st == STATUS_NOERROR ? api : "");
  if (!Report("PassThruReadVersion", st, STATUS_NOERROR, detail)) return 0;

  st = p_PassThruIoctl(device, READ_VBATT, NULL, &vbatt);
  snprintf(detail, sizeof detail, "vbatt=%u", vbatt);
  if (!Report("PassThruIoctl(READ_VBATT)", st, STATUS_NOERROR, detail)) return 0;

  st = p_PassThruConnect(device, ISO15765, 0, 500000, &channel);
  snprintf(detail, sizeof detail, "channel=%u", channel);
  if (!Report("PassThruConnect", st, STATUS_NOERROR, detail)) return 0;

  SCONFIG configs[2] = {{LOOPBACK, 0}, {ISO15765_STMIN, 0}};
  SCONFIG_LIST list = {2, configs};
  st = p_PassThruIoctl(channel, SET_CONFIG, &list, NULL);
  if (!Report("PassThruIoctl(SET_CONFIG)", st, STATUS_NOERROR, "")) return 0;
  SCONFIG rate = {DATA_RATE, 0};
  SCONFIG_LIST get = {1, &rate};
  st = p_PassThruIoctl(channel, GET_CONFIG, &get, NULL);
  snprintf(detail, sizeof detail, "data_rate=%u", rate.Value);
  if (!Report("PassThruIoctl(GET_CONFIG)", st, STATUS_NOERROR, detail)) return 0;
  if (rate.Value != 500000) return 0;

  PASSTHRU_MSG mask, pattern, flow;
  SetId(&mask, ISO15765, 0xFFFFFFFF);
  SetId(&pattern, ISO15765, 0x7E8);
  SetId(&flow, ISO15765, 0x7E0);
  st = p_PassThruStartMsgFilter(channel, FLOW_CONTROL_FILTER, &mask, &pattern, &flow, &filter);
  snprintf(detail, sizeof detail, "filter=%u", filter);
  if (!Report("PassThruStartMsgFilter", st, STATUS_NOERROR, detail)) return 0;

  PASSTHRU_MSG request;
  SetId(&request, ISO15765, 0x7E0);
  request.Data[4] = 0x09; /* mode 09, PID 02: the VIN */
  request.Data[5] = 0x02;
  request.DataSize = 6;
  uint32_t count = 1;
  st = p_PassThruWriteMsgs(channel, &request, &count, 100);
  snprintf(detail, sizeof detail, "count=%u", count);
  if (!Report("PassThruWriteMsgs", st, STATUS_NOERROR, detail)) return 0;

  /* The answer: a first-frame indication, then the whole message. */
  static PASSTHRU_MSG received[4];
  int found = 0;
  for (int attempt = 0; attempt < 5 && !found; ++attempt) {
    count = 1;
    st = p_PassThruReadMsgs(channel, received, &count, 1000);
    for (uint32_t i = 0; i < count && i < 4; ++i) {
      const PASSTHRU_MSG* m = &received[i];
      if (m->DataSize >= 7 && m->Data[3] == 0xE8 && m->Data[4] == 0x49 && m->Data[5] == 0x02) {
        snprintf(detail, sizeof detail, "count=%u vin=%.*s", count, (int)(m->DataSize - 7),
                 (const char*)m->Data + 7);
        found = 1;
      }
    }
    if (!found) snprintf(detail, sizeof detail, "count=%u", count);
    if (st != STATUS_NOERROR && st != ERR_TIMEOUT && st != ERR_BUFFER_EMPTY) break;
  }
  if (!Report("PassThruReadMsgs", found ? STATUS_NOERROR : st, STATUS_NOERROR, detail) || !found)
    return 0;

  count = 1;
  const long long started = NowMs();
  st = p_PassThruReadMsgs(channel, received, &count, 50);
  const long long waited = NowMs() - started;
  snprintf(detail, sizeof detail, "count=%u waited_ms=%lld", count, waited);
  if (!Report("PassThruReadMsgs(empty)", st, ERR_BUFFER_EMPTY, detail)) return 0;
  if (count != 0 || waited < 40) return 0;

  st = p_PassThruDisconnect(channel);
  if (!Report("PassThruDisconnect", st, STATUS_NOERROR, "")) return 0;
  st = p_PassThruClose(device);
  return Report("PassThruClose", st, STATUS_NOERROR, "");
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--probe") == 0) return 0;
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: %s <PassThru library> [pause ms] | --probe\n", argv[0]);
    return 2;
  }
  const long pause_ms = argc == 3 ? strtol(argv[2], NULL, 10) : 0;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    printf("dlopen failed: %s\n", dlerror());
    return 1;
  }
  printf("pointer_bits=%d\n", (int)(sizeof(void*) * 8));
  if (!Resolve(lib) || !Session(pause_ms)) {
    printf("FAILED\n");
    return 1;
  }
  printf("ok\n");
  dlclose(lib);
  return 0;
}
