/*
 * The files of a velha node, in one place for every writer and reader: the
 * extension, velhactl and the keeper (which writes a node's files after a
 * restore) all build and check them here, so their bytes cannot drift.
 *
 * pg_velha/velha.conf (the node file: the group's members and settings)
 * and pg_velha/velha.state (this node's id, leader, term, vote and last
 * known state) are checksummed: text lines, a line "crc=<n>" where n is
 * the CRC-32C of the lines in decimal, then NUL bytes up to a multiple of
 * 16 and 16 more.
 *
 * Plain C without the server's headers: no allocation, every output goes
 * into a buffer of the caller's, and a failure comes back as false (or 0)
 * with a message.
 */
#ifndef VELHA_NODEFILE_H
#define VELHA_NODEFILE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

#define VELHA_MAX_MEMBERS 32
#define VELHA_HOST_LEN 256
/* Room for the text of a node file of VELHA_MAX_MEMBERS members. */
#define VELHA_CONFIG_TEXT_LEN 16384
#define VELHA_STATE_TEXT_LEN 512

typedef enum VelhaKind
{
	VELHA_KIND_REGULAR = 0,
	VELHA_KIND_REFEREE,
	VELHA_KIND_REFEREE_WITH_WAL
} VelhaKind;

/* What a node is in its group; the names are those the views show. */
typedef enum VelhaState
{
	VELHA_STATE_UNKNOWN = 0,
	VELHA_STATE_LEADER_RW,
	VELHA_STATE_LEADER_RO,
	VELHA_STATE_FOLLOWER,
	VELHA_STATE_FOLLOWER_OFFERED,
	VELHA_STATE_CANDIDATE,
	VELHA_STATE_REFEREE,
	VELHA_STATE_NODE_ERROR
} VelhaState;

typedef struct VelhaMember
{
	int			id;
	char		host[VELHA_HOST_LEN];
	int			velha_port;
	int			pg_port;
	VelhaKind	kind;
} VelhaMember;

/*
 * The group's configuration, as the node file holds it. Only the leader
 * changes it; every change raises the version, and followers take a newer
 * version from the leader's heartbeats.
 */
typedef struct VelhaConfig
{
	int64_t		version;
	int			nquorum;
	int			minnodes;
	int			sync_min;		/* minimum of synchronous standbys */
	int			sync_max;		/* -1: not given */
	int			nmembers;
	VelhaMember members[VELHA_MAX_MEMBERS];
} VelhaConfig;

/* This node's lasting state, as the state file holds it. */
typedef struct VelhaNodeState
{
	int			node_id;
	int			leader_id;
	int64_t		term;
	int			voted_for;
	VelhaState	last_known_state;
} VelhaNodeState;

extern const char *velha_state_name(VelhaState state);
/* VELHA_STATE_UNKNOWN for a text that names no state. */
extern VelhaState velha_state_parse(const char *name);
/* Both leader states. */
extern bool velha_state_leads(VelhaState state);
extern const char *velha_kind_name(VelhaKind kind);

extern uint32_t velha_crc32c(const char *data, size_t len);

/*
 * The whole file for a text of len bytes (its lines, each ending in a line
 * feed): the text, its crc line and the padding, into out. The file's
 * length, or 0 when out is too small.
 */
extern size_t velha_sign(const char *text, size_t len, char *out, size_t outlen);
/* The length velha_sign needs for a text of len bytes. */
extern size_t velha_signed_length(const char *text, size_t len);
/* The NUL bytes that end a file whose text and crc line are len bytes long. */
extern size_t velha_padding(size_t len);

/*
 * Checks a file's bytes read whole: its crc line and checksum. On success
 * the text lines end at *text_len, a NUL is put there, and the crc line is
 * gone. name goes into the messages.
 */
extern bool velha_check_signed(char *data, size_t len, size_t *text_len, const char *name, char *err,
							   size_t errlen);

/*
 * The node file's text: the member lines, then (with settings) the
 * version, quorum, minimum node count and synchronous standbys. A node
 * file of members only is what the keeper writes after a restore. The
 * text's length, or 0 when out is too small.
 */
extern size_t velha_format_config(const VelhaConfig *cfg, bool settings, char *out, size_t outlen);

/*
 * Parses the node file's text. Settings the file does not hold keep the
 * values the caller put into cfg (the node's own settings).
 */
extern bool velha_parse_config(const char *text, VelhaConfig *cfg, char *err, size_t errlen);

extern size_t velha_format_state(const VelhaNodeState *st, char *out, size_t outlen);
extern bool velha_parse_state(const char *text, VelhaNodeState *st, char *err, size_t errlen);

#ifdef __cplusplus
}
#endif

#endif							/* VELHA_NODEFILE_H */
