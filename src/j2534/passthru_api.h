/* The PassThru API 04.04 as fixed-width C: the 14 functions, their structures and constants.
 *
 * Shared by the host (which loads a vendor's PassThru library), the program's own PassThru
 * library (Movra.so) and the simulated vendor library of the tests. Every integer is a
 * fixed-width type (never `long`, which is 64 bits on x86-64 Linux but 32 bits in the API), so
 * the layouts are the same in the x86-64 and the i386 builds, apart from pointer fields.
 *
 * The functions use the platform's C calling convention. On i386 Linux that is the System V cdecl
 * convention: a 32-bit vendor library for Linux is built with it, so no stdcall attribute is
 * needed.
 *
 * Plain C (C99 and later) and C++; no code, no allocation.
 */
#ifndef MOVRA_J2534_PASSTHRU_API_H_
#define MOVRA_J2534_PASSTHRU_API_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Structures --------------------------------------------------------------------------- */

#define PASSTHRU_MSG_DATA_SIZE 4128u
/* The size of the text buffers of PassThruReadVersion and PassThruGetLastError. */
#define PASSTHRU_TEXT_SIZE 80u

typedef struct {
  uint32_t ProtocolID;
  uint32_t RxStatus;
  uint32_t TxFlags;
  uint32_t Timestamp; /* microseconds */
  uint32_t DataSize;
  uint32_t ExtraDataIndex;
  uint8_t Data[PASSTHRU_MSG_DATA_SIZE];
} PASSTHRU_MSG;

typedef struct {
  uint32_t Parameter;
  uint32_t Value;
} SCONFIG;

/* The natural layouts: on x86-64 the pointer sits at offset 8 (offsets 4..7 are padding), on i386
 * at offset 4. */
typedef struct {
  uint32_t NumOfParams;
  SCONFIG* ConfigPtr;
} SCONFIG_LIST;

typedef struct {
  uint32_t NumOfBytes;
  uint8_t* BytePtr;
} SBYTE_ARRAY;

/* The packed layouts some interfaces use: the pointer right behind the count, at offset 4, also
 * on x86-64 (a 12-byte header there). On i386 they equal the natural ones. */
typedef struct __attribute__((packed)) {
  uint32_t NumOfParams;
  SCONFIG* ConfigPtr;
} SCONFIG_LIST_PACKED;

typedef struct __attribute__((packed)) {
  uint32_t NumOfBytes;
  uint8_t* BytePtr;
} SBYTE_ARRAY_PACKED;

#ifdef __cplusplus
#define PASSTHRU_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define PASSTHRU_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif
PASSTHRU_STATIC_ASSERT(sizeof(PASSTHRU_MSG) == 4152, "PASSTHRU_MSG is 4152 bytes");
PASSTHRU_STATIC_ASSERT(offsetof(PASSTHRU_MSG, Data) == 24, "PASSTHRU_MSG data at offset 24");
PASSTHRU_STATIC_ASSERT(sizeof(SCONFIG) == 8, "SCONFIG is 8 bytes");
PASSTHRU_STATIC_ASSERT(offsetof(SCONFIG_LIST, ConfigPtr) == sizeof(void*),
                       "natural SCONFIG_LIST pointer after padding to pointer alignment");
PASSTHRU_STATIC_ASSERT(offsetof(SBYTE_ARRAY, BytePtr) == sizeof(void*),
                       "natural SBYTE_ARRAY pointer after padding to pointer alignment");
PASSTHRU_STATIC_ASSERT(sizeof(SBYTE_ARRAY_PACKED) == 4 + sizeof(void*),
                       "packed SBYTE_ARRAY has no padding");
PASSTHRU_STATIC_ASSERT(offsetof(SCONFIG_LIST_PACKED, ConfigPtr) == 4,
                       "packed SCONFIG_LIST pointer at offset 4");
#undef PASSTHRU_STATIC_ASSERT

/* ---- Status codes (the functions' return values) ----------------------------------------- */

#define STATUS_NOERROR 0x00
#define ERR_NOT_SUPPORTED 0x01
#define ERR_INVALID_CHANNEL_ID 0x02
#define ERR_INVALID_PROTOCOL_ID 0x03
#define ERR_NULL_PARAMETER 0x04
#define ERR_INVALID_IOCTL_VALUE 0x05
#define ERR_INVALID_FLAGS 0x06
#define ERR_FAILED 0x07
#define ERR_DEVICE_NOT_CONNECTED 0x08
#define ERR_TIMEOUT 0x09
#define ERR_INVALID_MSG 0x0A
#define ERR_INVALID_TIME_INTERVAL 0x0B
#define ERR_EXCEEDED_LIMIT 0x0C
#define ERR_INVALID_MSG_ID 0x0D
#define ERR_DEVICE_IN_USE 0x0E
#define ERR_INVALID_IOCTL_ID 0x0F
#define ERR_BUFFER_EMPTY 0x10
#define ERR_BUFFER_FULL 0x11
#define ERR_BUFFER_OVERFLOW 0x12
#define ERR_PIN_INVALID 0x13
#define ERR_CHANNEL_IN_USE 0x14
#define ERR_MSG_PROTOCOL_ID 0x15
#define ERR_INVALID_FILTER_ID 0x16
#define ERR_NO_FLOW_CONTROL 0x17
#define ERR_NOT_UNIQUE 0x18
#define ERR_INVALID_BAUDRATE 0x19
#define ERR_INVALID_DEVICE_ID 0x1A

/* ---- Protocol IDs ------------------------------------------------------------------------- */

#define J1850VPW 0x01u
#define J1850PWM 0x02u
#define ISO9141 0x03u
#define ISO14230 0x04u
#define CAN 0x05u
#define ISO15765 0x06u
#define SCI_A_ENGINE 0x07u
#define SCI_A_TRANS 0x08u
#define SCI_B_ENGINE 0x09u
#define SCI_B_TRANS 0x0Au
/* J2534-2 pin-switched protocols. */
#define J1850VPW_PS 0x8000u
#define J1850PWM_PS 0x8001u
#define ISO9141_PS 0x8002u
#define ISO14230_PS 0x8003u
#define CAN_PS 0x8004u
#define ISO15765_PS 0x8005u
#define J2610_PS 0x8006u
#define SW_ISO15765_PS 0x8007u
#define SW_CAN_PS 0x8008u
#define GM_UART_PS 0x8009u

/* ---- IOCTL IDs ---------------------------------------------------------------------------- */

#define GET_CONFIG 0x01u
#define SET_CONFIG 0x02u
#define READ_VBATT 0x03u
#define FIVE_BAUD_INIT 0x04u
#define FAST_INIT 0x05u
#define CLEAR_TX_BUFFER 0x07u
#define CLEAR_RX_BUFFER 0x08u
#define CLEAR_PERIODIC_MSGS 0x09u
#define CLEAR_MSG_FILTERS 0x0Au
#define CLEAR_FUNCT_MSG_LOOKUP_TABLE 0x0Bu
#define ADD_TO_FUNCT_MSG_LOOKUP_TABLE 0x0Cu
#define DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE 0x0Du
#define READ_PROG_VOLTAGE 0x0Eu
/* J2534-2. */
#define SW_CAN_HS 0x8000u
#define SW_CAN_NS 0x8001u
#define SET_POLL_RESPONSE 0x8002u
#define BECOME_MASTER 0x8003u

/* Device-specific IOCTLs of DiCE interfaces that the program carries through, by the buffers they
 * take (input / output). */
#define DICE_IOCTL_TEST_FIRST 0x10000001u /* ..._TEST_LAST: none / uint32_t result */
#define DICE_IOCTL_TEST_LAST 0x10000006u
#define DICE_IOCTL_LED_CONTROL 0x10000007u    /* three uint32_t / none */
#define DICE_IOCTL_TEST_8 0x10000008u         /* none / uint32_t result */
#define DICE_IOCTL_ARG_TEST_FIRST 0x10000009u /* ..._ARG_TEST_LAST: uint32_t / uint32_t result */
#define DICE_IOCTL_ARG_TEST_LAST 0x1000000Eu
#define DICE_IOCTL_TEXT_QUERY_1 0x10001001u /* none / 80-byte text */
#define DICE_IOCTL_TEXT_QUERY_2 0x10001002u
#define DICE_IOCTL_CLEAR_LOG 0x10001003u       /* none / none */
#define DICE_IOCTL_CONTROL_1 0x10001004u       /* uint32_t / none */
#define DICE_IOCTL_XON_XOFF_FILTER 0x20000001u /* six consecutive PASSTHRU_MSG / none */
#define DICE_IOCTL_CONTROL_2 0x20000002u       /* uint32_t / none */
#define DICE_IOCTL_TEXT_SIZE 80u

/* ---- GET_CONFIG / SET_CONFIG parameters --------------------------------------------------- */

#define DATA_RATE 0x01u
#define LOOPBACK 0x03u
#define NODE_ADDRESS 0x04u
#define NETWORK_LINE 0x05u
#define P1_MIN 0x06u
#define P1_MAX 0x07u
#define P2_MIN 0x08u
#define P2_MAX 0x09u
#define P3_MIN 0x0Au
#define P3_MAX 0x0Bu
#define P4_MIN 0x0Cu
#define P4_MAX 0x0Du
#define W1 0x0Eu
#define W2 0x0Fu
#define W3 0x10u
#define W4 0x11u
#define W5 0x12u
#define TIDLE 0x13u
#define TINIL 0x14u
#define TWUP 0x15u
#define PARITY 0x16u
#define BIT_SAMPLE_POINT 0x17u
#define SYNC_JUMP_WIDTH 0x18u
#define W0 0x19u
#define T1_MAX 0x1Au
#define T2_MAX 0x1Bu
#define T4_MAX 0x1Cu
#define T5_MAX 0x1Du
#define ISO15765_BS 0x1Eu
#define ISO15765_STMIN 0x1Fu
#define DATA_BITS 0x20u
#define FIVE_BAUD_MOD 0x21u
#define BS_TX 0x22u
#define STMIN_TX 0x23u
#define T3_MAX 0x24u
#define ISO15765_WFT_MAX 0x25u

/* ---- Flags -------------------------------------------------------------------------------- */

/* PassThruConnect flags. */
#define CAN_29BIT_ID 0x00000100u
#define ISO9141_NO_CHECKSUM 0x00000200u
#define CAN_ID_BOTH 0x00000800u
#define ISO9141_K_LINE_ONLY 0x00001000u

/* RxStatus bits. */
#define TX_MSG_TYPE 0x00000001u
#define START_OF_MESSAGE 0x00000002u
#define ISO15765_FIRST_FRAME 0x00000002u
#define RX_BREAK 0x00000004u
#define TX_INDICATION 0x00000008u
#define ISO15765_PADDING_ERROR 0x00000010u
#define ISO15765_ADDR_TYPE 0x00000080u
/* (CAN_29BIT_ID, 0x100, is also an RxStatus bit.) */
#define SW_CAN_HV_RX 0x00010000u
#define SW_CAN_HS_RX 0x00020000u
#define SW_CAN_NS_RX 0x00040000u

/* TxFlags bits. */
#define ISO15765_FRAME_PAD 0x00000040u
/* (ISO15765_ADDR_TYPE, 0x80, and CAN_29BIT_ID, 0x100, are also TxFlags bits.) */
#define WAIT_P3_MIN_ONLY 0x00000200u
#define SW_CAN_HV_TX 0x00000400u
#define SCI_MODE 0x00400000u
#define SCI_TX_VOLTAGE 0x00800000u

/* Filter types. */
#define PASS_FILTER 0x01u
#define BLOCK_FILTER 0x02u
#define FLOW_CONTROL_FILTER 0x03u

/* PassThruSetProgrammingVoltage: a voltage in millivolts, or one of these. */
#define SHORT_TO_GROUND 0xFFFFFFFEu
#define VOLTAGE_OFF 0xFFFFFFFFu

/* ---- The 14 functions ------------------------------------------------------------------------
 * Every function returns a status code (STATUS_NOERROR or an ERR_ value). */

#define PASSTHRU_EXPORT __attribute__((visibility("default")))

int32_t PassThruOpen(void* pName, uint32_t* pDeviceID);
int32_t PassThruClose(uint32_t DeviceID);
int32_t PassThruConnect(uint32_t DeviceID, uint32_t ProtocolID, uint32_t Flags, uint32_t BaudRate,
                        uint32_t* pChannelID);
int32_t PassThruDisconnect(uint32_t ChannelID);
int32_t PassThruReadMsgs(uint32_t ChannelID, PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs,
                         uint32_t Timeout);
int32_t PassThruWriteMsgs(uint32_t ChannelID, PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs,
                          uint32_t Timeout);
int32_t PassThruStartMsgFilter(uint32_t ChannelID, uint32_t FilterType, PASSTHRU_MSG* pMaskMsg,
                               PASSTHRU_MSG* pPatternMsg, PASSTHRU_MSG* pFlowControlMsg,
                               uint32_t* pFilterID);
int32_t PassThruStopMsgFilter(uint32_t ChannelID, uint32_t FilterID);
int32_t PassThruStartPeriodicMsg(uint32_t ChannelID, PASSTHRU_MSG* pMsg, uint32_t* pMsgID,
                                 uint32_t TimeInterval);
int32_t PassThruStopPeriodicMsg(uint32_t ChannelID, uint32_t MsgID);
int32_t PassThruIoctl(uint32_t ChannelID, uint32_t IoctlID, void* pInput, void* pOutput);
int32_t PassThruReadVersion(uint32_t DeviceID, char* pFirmwareVersion, char* pDllVersion,
                            char* pApiVersion);
int32_t PassThruGetLastError(char* pErrorDescription);
int32_t PassThruSetProgrammingVoltage(uint32_t DeviceID, uint32_t PinNumber, uint32_t Voltage);

typedef int32_t (*PTOPEN)(void*, uint32_t*);
typedef int32_t (*PTCLOSE)(uint32_t);
typedef int32_t (*PTCONNECT)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*);
typedef int32_t (*PTDISCONNECT)(uint32_t);
typedef int32_t (*PTREADMSGS)(uint32_t, PASSTHRU_MSG*, uint32_t*, uint32_t);
typedef int32_t (*PTWRITEMSGS)(uint32_t, PASSTHRU_MSG*, uint32_t*, uint32_t);
typedef int32_t (*PTSTARTMSGFILTER)(uint32_t, uint32_t, PASSTHRU_MSG*, PASSTHRU_MSG*, PASSTHRU_MSG*,
                                    uint32_t*);
typedef int32_t (*PTSTOPMSGFILTER)(uint32_t, uint32_t);
typedef int32_t (*PTSTARTPERIODICMSG)(uint32_t, PASSTHRU_MSG*, uint32_t*, uint32_t);
typedef int32_t (*PTSTOPPERIODICMSG)(uint32_t, uint32_t);
typedef int32_t (*PTIOCTL)(uint32_t, uint32_t, void*, void*);
typedef int32_t (*PTREADVERSION)(uint32_t, char*, char*, char*);
typedef int32_t (*PTGETLASTERROR)(char*);
typedef int32_t (*PTSETPROGRAMMINGVOLTAGE)(uint32_t, uint32_t, uint32_t);

/* The exports by their position in the host's function table (the operation numbers of the call
 * record; PassThruGetLastError, never remoted, is 14). X(position, export name, pointer type).
 * Only PassThruSetProgrammingVoltage is optional. */
#define PASSTHRU_FUNCTIONS(X)                                   \
  X(1, PassThruOpen, PTOPEN)                                    \
  X(2, PassThruClose, PTCLOSE)                                  \
  X(3, PassThruConnect, PTCONNECT)                              \
  X(4, PassThruDisconnect, PTDISCONNECT)                        \
  X(5, PassThruReadMsgs, PTREADMSGS)                            \
  X(6, PassThruWriteMsgs, PTWRITEMSGS)                          \
  X(7, PassThruStartMsgFilter, PTSTARTMSGFILTER)                \
  X(8, PassThruStopMsgFilter, PTSTOPMSGFILTER)                  \
  X(9, PassThruStartPeriodicMsg, PTSTARTPERIODICMSG)            \
  X(10, PassThruStopPeriodicMsg, PTSTOPPERIODICMSG)             \
  X(11, PassThruIoctl, PTIOCTL)                                 \
  X(12, PassThruReadVersion, PTREADVERSION)                     \
  X(13, PassThruSetProgrammingVoltage, PTSETPROGRAMMINGVOLTAGE) \
  X(14, PassThruGetLastError, PTGETLASTERROR)
#define PASSTHRU_FUNCTION_COUNT 14

#ifdef __cplusplus
}
#endif

#endif /* MOVRA_J2534_PASSTHRU_API_H_ */
