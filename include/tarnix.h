/**
 * @file tarnix.h
 * Driver library for a CANopen master module on a serial line.
 *
 * Each call turns into one short ASCII command for the module and waits, by counted polls, for
 * the module's answer, which a background receive thread files into fixed reply queues.
 *
 * Threads: call the exports from one thread at a time, with one command outstanding; no reply
 * says which command it answers. `Tarnix_Configure` must succeed before any other export
 * (`Tarnix_GetVersion` excepted). The receive thread is started once and never stopped.
 *
 * Fresh answers: nothing that came before a command answers it. Just before an export sends its
 * command it drops what waits in the queues its wait takes answers from (its own replies and
 * the module's error lines): a reply that came after its call gave up, one doubled or one made
 * up by line noise. Events are never dropped this way; `Tarnix_Configure` empties every queue.
 *
 * Answers in step: the module answers commands in the order it takes them (the simulated module
 * does; a module that did not would defeat what follows). The library keeps one flag, out of
 * step, set by every sign that an answer may still come: a call that ended by time-out or by an
 * error line of the module (the scan's ending 00 aside; the module's answer to a line of noise
 * is an error line, which puts its real answers one exchange late), an upload sent a second
 * time, a record of the wait's own queues that does not answer its request (another node,
 * another entry, another COB-ID, an SDO frame of the other transfer's kind, error line 00 taken
 * by a data export), a segment run that starts with a segment whose toggle bit is set, and an
 * answer filed while no command is outstanding. A failed send sets nothing: nothing went out.
 * Before the next command is sent while the flag is set, the library sends a barrier: a
 * polling-list read ("Egp", else "Egc00", else "Egs01": a list type that no owed answer can be
 * of and that the coming call does not read) and takes answers until the barrier's own list
 * has come, dropping every record that came before it in every reply queue and the error queue
 * (never the events); then it clears the flag and sends. The barrier waits up to 50001 polls
 * of 0 ms; after an error line, 2001 polls with nothing filed end it (the error line was its
 * answer). A barrier that fails leaves the flag set, and the next call tries again; the call
 * itself goes on and reports what it gets. `Tarnix_Configure` and `Tarnix_Reconfigure` with
 * the flag set run the barrier right after their acknowledgement. The cost in normal use: one
 * short exchange (a command and a list line, a few milliseconds on the line) after each error
 * line or time-out; nothing while every call gets its answer.
 * Doubled answers: a state line, SDO reply or remote PDO answer that is the same text as the
 * previous call's answer and came sooner after it than the line (115200 bit/s) could carry it
 * may be a second copy of it; the call holds it for 100 polls, takes its own answer if one
 * comes meanwhile (the link is then out of step), and else the held one, which was its own.
 * What it cannot see: answers that carry nothing of their request (acknowledgements, node
 * states of the one node asked, list records) can still take each other's place when a late
 * answer lands inside the next call's wait and no sign came before it.
 *
 * SDO answers: a frame answers an SDO request only when it names its node, index and subindex
 * and its command byte is a response of that transfer's kind: an initiate upload response
 * (0x40 to 0x5F) or an abort (0x80) for Tarnix_ReadSDO, a download confirmation (0x60 to 0x7F)
 * or an abort for Tarnix_WriteSDO, and for Tarnix_InstallPDO a confirmation or an abort of
 * its node. Any other frame of that node is dropped and the wait goes on.
 *
 * Error line 00: the module ends its scan with error number 00, which reads as `RES_OK`. It
 * answers no export that delivers data (the state, SDO, remote PDO and list readers and the PDO
 * installation): they take it and wait on. The acknowledged exports and the scan return it as
 * 0; a shutdown answered by it balances its configure as an acknowledgement does.
 *
 * Results: every export but `Tarnix_GetVersion` returns an `int`; 0 (`RES_OK`) is success.
 * An error line of the module is returned as its number (0 to 176), which shares the range of
 * the `RES_` codes: an error line "R21" returns 21, the same value as `RES_TIMEOUT`.
 *
 * Node IDs: where an export checks its node ID, a node with bit 7 set (128 to 255) returns
 * `RES_NODE_ID` before anything else is looked at, and nothing is sent.
 */
#ifndef TARNIX_H
#define TARNIX_H

#include <stdint.h>

#if defined(__GNUC__)
#define TARNIX_API __attribute__((visibility("default")))
#else
#define TARNIX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Result codes; a module error number (0 to 176) may also be returned. */
enum {
  RES_OK = 0,            /**< success */
  RES_OPEN_FAILED = 2,   /**< the serial port could not be opened or the thread not started */
  RES_DATA_LENGTH = 3,   /**< a data length outside its range, or a reply too short or too long */
  RES_NODE_ID = 9,       /**< node ID with bit 7 set; nothing was sent */
  RES_SDO_ABORT = 11,    /**< the node answered an SDO download with an abort frame */
  RES_PDO_ABORT = 19,    /**< the node answered a PDO installation with an abort frame */
  RES_TIMEOUT = 21,      /**< the command could not be sent, or no answer came in the budget */
  RES_PARAMETER = 25,    /**< an argument outside its allowed set; nothing was sent */
  RES_IO_ABORT = 27,     /**< the SDO upload of a profile input was answered by an abort */
  RES_EMCY_MESSAGE = 45, /**< event retrieval took an emergency message */
  RES_NO_MESSAGE = 49    /**< event retrieval found no usable message */
};

/**
 * Limits: the room the exports' outputs need and the most data their inputs take. Callers size
 * their buffers with these, and the library checks against them.
 */
enum {
  TARNIX_MAX_NODE_ID = 127,       /**< highest node ID that passes the node-ID check */
  TARNIX_MAX_BITRATE_INDEX = 7,   /**< highest CAN bit-rate index Tarnix_Configure takes */
  TARNIX_UPLOAD_ROOM = 255,       /**< room of Tarnix_ReadSDO's data */
  TARNIX_DOWNLOAD_MAX = 43,       /**< most data bytes of one Tarnix_WriteSDO */
  TARNIX_SDO_REPLY_ROOM = 16,     /**< room of Tarnix_WriteSDO's reply */
  TARNIX_PDO_DATA_MAX = 8,        /**< most data bytes of one Tarnix_WritePDO (at least 1) */
  TARNIX_INSTALL_DATA = 4,        /**< data bytes Tarnix_InstallPDO reads, exactly */
  TARNIX_REMOTE_PDO_ROOM = 16,    /**< room of Tarnix_RemotePDO's data */
  TARNIX_EVENT_DATA_ROOM = 8,     /**< room of Tarnix_MsgResponse's data */
  TARNIX_SDO_POLL_LIST_ROOM = 16, /**< elements of Tarnix_GetSDOPollingList's arrays */
  TARNIX_PDO_POLL_LIST_ROOM = 33, /**< elements of Tarnix_GetPDOPollingList's array */
  TARNIX_COB_ID_LIST_ROOM = 25    /**< elements of Tarnix_GetTotalCobIdList's arrays */
};

/** @name Link and version */
/**@{*/

/**
 * Empties the reply queues, opens the serial port (device from TARNIX_COM0, else /dev/ttyS0)
 * unless an earlier configure holds it, starts the receive thread once, and sends the CAN
 * bit-rate index (0 to 7) to the module. A configure answered by a module error line still
 * holds the port, counted as one configure: it needs its Tarnix_ShutdownMaster like a
 * successful one. RES_OPEN_FAILED and RES_TIMEOUT hold nothing.
 * @return RES_OK, RES_PARAMETER (index above 7), RES_OPEN_FAILED, RES_TIMEOUT, a module error.
 */
TARNIX_API int Tarnix_Configure(uint8_t bitrate_index);

/**
 * Sends the stop command; on its acknowledgement (or error line 00) balances one configure and
 * closes the port when none is left, so RES_OK always means the configure was balanced.
 * @return RES_OK, RES_TIMEOUT, a module error (the count and the port then stay as they were).
 */
TARNIX_API int Tarnix_ShutdownMaster(void);

/**
 * Sends the bit-rate command again, with the index of the last configure the module
 * acknowledged, and awaits its acknowledgement (25001 polls), without changing the open count:
 * for a module that reset or was replaced while the link stayed held, which answers error 03
 * (link not configured) to everything until it is configured again. After a reset the module
 * does not acknowledge a stop, so a second Tarnix_Configure could never be balanced.
 * @return RES_OK, RES_OPEN_FAILED (no configure holds the link, or none was acknowledged;
 * nothing is sent), RES_TIMEOUT, a module error.
 */
TARNIX_API int Tarnix_Reconfigure(void);

/** @return the library's version number, 1.01. Works before any configure. */
TARNIX_API float Tarnix_GetVersion(void);

/**@}*/

/** @name Network management */
/**@{*/

/**
 * Adds a node to the module's node list (node 0 is passed on). Waits up to 2001 polls of 1 ms.
 * @return RES_OK, RES_NODE_ID, RES_TIMEOUT, a module error.
 */
TARNIX_API int Tarnix_AddNode(uint8_t node);

/** Removes a node from the module's node list. @return RES_OK, RES_NODE_ID, RES_TIMEOUT, a
 * module error. */
TARNIX_API int Tarnix_RemoveNode(uint8_t node);

/**
 * Sends an NMT command to a node, or to all nodes with node 0: 1 start, 2 stop,
 * 128 pre-operational, 129 reset node, 130 reset communication. A reset of all nodes returns
 * 1000 ms after its acknowledgement.
 * @return RES_OK, RES_NODE_ID, RES_PARAMETER (other commands), RES_TIMEOUT, a module error.
 */
TARNIX_API int Tarnix_ChangeState(uint8_t node, uint8_t nmt_command);

/**
 * Reads a node's NMT state as the module reports it.
 * @param[out] state not NULL; one byte (0 to 127), written only with RES_OK, when the node's
 *             state line is taken (an error line 00 is taken and the wait goes on).
 * @return RES_OK, RES_NODE_ID, RES_TIMEOUT, a module error.
 */
TARNIX_API int Tarnix_GetState(uint8_t node, uint8_t *state);

/** Sets up node guarding (guard time and life time factor passed on unchanged).
 * @return RES_OK, RES_NODE_ID, RES_TIMEOUT, a module error. */
TARNIX_API int Tarnix_Guarding(uint8_t node, uint16_t guard_time, uint8_t life_time_factor);

/** Has the module send SYNC on a COB-ID, with a period when period_flag is not 0.
 * @return RES_OK, RES_TIMEOUT, a module error. */
TARNIX_API int Tarnix_SendSYNC(uint16_t cob_id, uint8_t period_flag, uint16_t period);

/** Has the module scan the network; the module ends the scan with error number 00.
 * @return RES_OK (scan finished), RES_TIMEOUT, any other module number as it comes. */
TARNIX_API int Tarnix_ScanNodeList(void);

/**@}*/

/** @name SDO transfers */
/**@{*/

/**
 * Reads an object-dictionary entry (SDO upload); sends the command again once if the first
 * wait runs out (the resend keeps what the first wait left: a late answer to the first send
 * answers the same request). Delivers the node's reply frame (4 to 8 bytes: an initiate upload
 * response, or an abort frame with byte 0 = 0x80) or, for a segmented upload, the segment
 * frames back to back from one whose toggle bit is clear, up to the one with the last-segment
 * bit. A download's confirmation of the same entry is no answer. A segmented upload whose segments
 * stop for 100 polls of at least 1 ms (100 ms or more) before that bit is cut short: RES_TIMEOUT,
 * with length and data holding what came.
 * @param[out] length not NULL; one byte, written when a reply frame is delivered and whenever
 *             a segmented upload ends (RES_OK, RES_DATA_LENGTH or RES_TIMEOUT); otherwise
 *             untouched (an error line 00 is taken and the wait goes on).
 * @param[out] data not NULL; room for TARNIX_UPLOAD_ROOM (255) bytes, as many written as length
 *             says.
 * @return RES_OK, RES_DATA_LENGTH (a segmented upload of more than 255 bytes: the first 255
 *         are delivered, length 255; or one whose segments came faster than they were taken,
 *         so that the full queue dropped some: what was taken is delivered), RES_NODE_ID,
 *         RES_TIMEOUT, a module error.
 */
TARNIX_API int Tarnix_ReadSDO(uint8_t node, uint16_t index, uint8_t subindex, uint8_t *length,
                              uint8_t *data);

/**
 * Writes an object-dictionary entry (SDO download) with 0 to TARNIX_DOWNLOAD_MAX (43) data
 * bytes in one command.
 * @param[in] data data_length bytes read; may be NULL when data_length is 0.
 * Answered by the node's download confirmation (byte 0 0x60 to 0x7F) or abort of that
 * entry; an upload response of the same entry is no answer.
 * @param[out] reply_length not NULL; one byte, the byte count of the last frame of the node
 *             taken; untouched when none came (an error line 00 is taken and the wait goes
 *             on).
 * @param[out] reply not NULL; room for TARNIX_SDO_REPLY_ROOM (16) bytes, each frame of the node
 *             as it is decoded (after
 *             RES_TIMEOUT or a module error it may hold a frame that did not match).
 * @return RES_OK, RES_SDO_ABORT, RES_PARAMETER (data_length above 43), RES_NODE_ID,
 *         RES_TIMEOUT, a module error.
 */
TARNIX_API int Tarnix_WriteSDO(uint8_t node, uint16_t index, uint8_t subindex, uint8_t data_length,
                               const uint8_t *data, uint8_t *reply_length, uint8_t *reply);

/** Has the module abort the SDO transfer with a node, index and subindex.
 * @return RES_OK, RES_NODE_ID, RES_TIMEOUT, a module error. */
TARNIX_API int Tarnix_AbortSDO(uint8_t node, uint16_t index, uint8_t subindex);

/**@}*/

/** @name PDO services */
/**@{*/

/** Sets the module's response flag (0 or 1) for a PDO of a node.
 * @return RES_OK, RES_NODE_ID, RES_PARAMETER, RES_TIMEOUT, a module error. */
TARNIX_API int Tarnix_SetPDOResponse(uint8_t node, uint16_t cob_id, uint8_t response_flag);

/**
 * Has the module install a PDO on a node (direction 0 receive, 1 transmit). Waits the whole
 * budget of 50001 polls and succeeds when the node confirmed (a download confirmation) at
 * least once after the command went out; its abort ends the wait; other frames and an error
 * line 00 are taken and the wait goes on.
 * @param[in] data not NULL; exactly 4 bytes read.
 * @return RES_OK, RES_NODE_ID, RES_PARAMETER, RES_PDO_ABORT, RES_TIMEOUT, a module error.
 */
TARNIX_API int Tarnix_InstallPDO(uint8_t node, uint16_t cob_id, uint8_t direction,
                                 uint8_t digit_value, const uint8_t *data);

/** Has the module take a PDO of a node down (direction 0 or 1).
 * @return RES_OK, RES_NODE_ID, RES_PARAMETER, RES_TIMEOUT, a module error. */
TARNIX_API int Tarnix_RemovePDO(uint8_t node, uint16_t cob_id, uint8_t direction,
                                uint8_t digit_value);

/** Sends a PDO with 1 to 8 data bytes.
 * @param[in] data not NULL; data_length bytes read.
 * @return RES_OK, RES_DATA_LENGTH, RES_TIMEOUT, a module error. */
TARNIX_API int Tarnix_WritePDO(uint16_t cob_id, uint8_t digit_value, uint8_t data_length,
                               const uint8_t *data);

/**
 * Requests the PDO with a COB-ID and delivers the data of the module's answer.
 * @param[out] length not NULL; one byte, written only when the answer for cob_id was taken (an
 *             error line 00 is taken and the wait goes on).
 * @param[out] data not NULL; room for TARNIX_REMOTE_PDO_ROOM (16) bytes, written only with
 *             length.
 * @return RES_OK, RES_TIMEOUT, a module error.
 */
TARNIX_API int Tarnix_RemotePDO(uint16_t cob_id, uint8_t *length, uint8_t *data);

/** Sets the transmission type of a PDO of a node.
 * @return RES_OK, RES_NODE_ID, RES_TIMEOUT, a module error. */
TARNIX_API int Tarnix_PDOTxType(uint8_t node, uint16_t cob_id, uint8_t transmission_type);

/**@}*/

/** @name Event retrieval */
/**@{*/

/**
 * Takes the oldest message the module forwarded unasked, if any; never sends or waits.
 * A module event returns its number (0 to 272) with cob_id 0xFFF and length 0.
 * @param[out] node not NULL; one byte (255 for a PDO), written when a record is taken.
 * @param[out] cob_id not NULL; written when a record is taken.
 * @param[out] length not NULL; one byte (0 to 8), written when a record is taken.
 * @param[out] data not NULL; room for TARNIX_EVENT_DATA_ROOM (8) bytes, as many written as
 *             length says.
 * @return RES_OK, RES_EMCY_MESSAGE, RES_NO_MESSAGE (queue empty, or a PDO or SDO event
 *         without data), or a module event number.
 */
TARNIX_API int Tarnix_MsgResponse(uint8_t *node, uint16_t *cob_id, uint8_t *length, uint8_t *data);

/**@}*/

/** @name Device-profile and identifier helpers */
/**@{*/

/**
 * Reads an 8-bit digital input (object 0x6000, subindex channel + 1).
 * @param[out] value not NULL; one byte, written on RES_OK only.
 * @return RES_OK, RES_IO_ABORT, RES_DATA_LENGTH (fewer than 5 bytes delivered, or an upload
 *         above 255 bytes), RES_NODE_ID, RES_TIMEOUT, a module error.
 */
TARNIX_API int Tarnix_ReadDI(uint8_t node, uint8_t channel, uint8_t *value);

/** Writes an 8-bit digital output (object 0x6200, subindex channel + 1).
 * @return the result of Tarnix_WriteSDO. */
TARNIX_API int Tarnix_WriteDO(uint8_t node, uint8_t channel, uint8_t value);

/**
 * Reads a 16-bit analogue input (object 0x6401, subindex channel + 1).
 * @param[out] value not NULL; written on RES_OK only.
 * @return RES_OK, RES_IO_ABORT, RES_DATA_LENGTH (fewer than 6 bytes delivered, or an upload
 *         above 255 bytes), RES_NODE_ID, RES_TIMEOUT, a module error.
 */
TARNIX_API int Tarnix_ReadAI(uint8_t node, uint8_t channel, int16_t *value);

/** Writes a 16-bit analogue output (object 0x6411, subindex channel + 1).
 * @return the result of Tarnix_WriteSDO. */
TARNIX_API int Tarnix_WriteAO(uint8_t node, uint8_t channel, int16_t value);

/** Writes a node's SYNC COB-ID (object 0x1005) and reads it back.
 * @return the first failing write's result, else the read-back's result. */
TARNIX_API int Tarnix_ChaneSYNCID(uint8_t node, uint16_t cob_id);

/** Writes a node's EMCY COB-ID (object 0x1014), first marked invalid, then valid, and reads it
 * back. @return the first failing write's result, else the read-back's result. */
TARNIX_API int Tarnix_ChaneEMCYID(uint8_t node, uint16_t cob_id);

/**@}*/

/** @name Polling lists */
/**@{*/

/** Adds an entry to the module's SDO polling list.
 * @return RES_OK, RES_NODE_ID, RES_TIMEOUT, a module error. */
TARNIX_API int Tarnix_SetSDOPolling(uint8_t node, uint16_t index, uint8_t subindex, uint16_t value,
                                    uint8_t digit_value);

/** Deletes an entry of the module's SDO polling list.
 * @return RES_OK, RES_NODE_ID, RES_TIMEOUT, a module error. */
TARNIX_API int Tarnix_DelSDOPolling(uint8_t node, uint16_t index, uint8_t subindex);

/** Adds an entry to the module's PDO polling list. @return RES_OK, RES_TIMEOUT, a module
 * error. */
TARNIX_API int Tarnix_SetPDOPolling(uint16_t cob_id, uint16_t value, uint8_t digit_value);

/** Deletes an entry of the module's PDO polling list. @return RES_OK, RES_TIMEOUT, a module
 * error. */
TARNIX_API int Tarnix_DelPDOPolling(uint16_t cob_id);

/**
 * Reads the SDO polling list of a node (the node is not checked). The first list record that
 * comes after the command answers it, whatever node or list argument it answers. Elements past
 * the last entry, and all of them on a timeout or an error line, keep what they held (an error
 * line 00 is taken and the wait goes on).
 * @param[out] indexes not NULL; room for TARNIX_SDO_POLL_LIST_ROOM (16) elements, one per entry.
 * @param[out] subindexes not NULL; room for TARNIX_SDO_POLL_LIST_ROOM (16) elements.
 * @return RES_OK, RES_TIMEOUT, a module error.
 */
TARNIX_API int Tarnix_GetSDOPollingList(uint8_t node, uint16_t *indexes, uint8_t *subindexes);

/**
 * Reads the PDO polling list; elements are written as for Tarnix_GetSDOPollingList.
 * @param[out] cob_ids not NULL; room for TARNIX_PDO_POLL_LIST_ROOM (33) elements, one per entry.
 * @return RES_OK, RES_TIMEOUT, a module error.
 */
TARNIX_API int Tarnix_GetPDOPollingList(uint16_t *cob_ids);

/**
 * Reads the module's list of COB-IDs; elements are written as for Tarnix_GetSDOPollingList.
 * @param[out] first_bytes not NULL; room for TARNIX_COB_ID_LIST_ROOM (25) elements, one per
 *             entry.
 * @param[out] cob_ids not NULL; room for TARNIX_COB_ID_LIST_ROOM (25) elements.
 * @return RES_OK, RES_TIMEOUT, a module error.
 */
TARNIX_API int Tarnix_GetTotalCobIdList(uint8_t list, uint8_t *first_bytes, uint16_t *cob_ids);

/** Has the module store its polling lists in its EEPROM. @return RES_OK, RES_TIMEOUT, a
 * module error. */
TARNIX_API int Tarnix_SavePollingListToEEP(void);

/** Has the module load its polling lists from its EEPROM. @return RES_OK, RES_TIMEOUT, a
 * module error. */
TARNIX_API int Tarnix_LoadPollingListFromEEP(void);

/**@}*/

#ifdef __cplusplus
}
#endif

#endif /* TARNIX_H */
