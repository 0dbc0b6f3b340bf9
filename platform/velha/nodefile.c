/*
 * The files of a velha node: checksum, layout, the node file and the state
 * file (see nodefile.h). Shared by the extension, velhactl and the keeper.
 */
#include "nodefile.h"

#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* Indexed by the state's enum value and read both ways, by velha_state_name and velha_state_parse.
   A new state needs its entry here: a gap in the array would hold a null pointer, which the strcmp
   in velha_state_parse would follow. */
static const char *const state_names[] = {
	[VELHA_STATE_UNKNOWN] = "UNKNOWN",
	[VELHA_STATE_LEADER_RW] = "LEADER_RW",
	[VELHA_STATE_LEADER_RO] = "LEADER_RO",
	[VELHA_STATE_FOLLOWER] = "FOLLOWER",
	[VELHA_STATE_FOLLOWER_OFFERED] = "FOLLOWER_OFFERED",
	[VELHA_STATE_CANDIDATE] = "CANDIDATE",
	[VELHA_STATE_REFEREE] = "REFEREE",
	[VELHA_STATE_NODE_ERROR] = "NODE_ERROR",
};

const char *
velha_state_name(VelhaState state)
{
	/* The cast to int catches negative values even where the compiler gives the enum an unsigned
	   type; whatever lies outside the table reads as UNKNOWN. */
	if ((int) state < 0 || (size_t) state >= sizeof(state_names) / sizeof(state_names[0]))
		return state_names[VELHA_STATE_UNKNOWN];
	return state_names[state];
}

/* Matches the exact spelling, case included. An unrecognised name and the literal "UNKNOWN" give
   the same result, so the caller cannot tell them apart. */
VelhaState
velha_state_parse(const char *name)
{
	for (size_t i = 0; i < sizeof(state_names) / sizeof(state_names[0]); i++)
	{
		if (strcmp(name, state_names[i]) == 0)
			return (VelhaState) i;
	}
	return VELHA_STATE_UNKNOWN;
}

bool
velha_state_leads(VelhaState state)
{
	return state == VELHA_STATE_LEADER_RW || state == VELHA_STATE_LEADER_RO;
}

/* These spellings go into the member lines of velha_format_config and must stay the ones
   parse_member accepts. A value outside the enum comes out as "regular". */
const char *
velha_kind_name(VelhaKind kind)
{
	switch (kind)
	{
		case VELHA_KIND_REFEREE:
			return "referee";
		case VELHA_KIND_REFEREE_WITH_WAL:
			return "referee_with_wal";
		default:
			return "regular";
	}
}

/*
 * CRC-32C (Castagnoli polynomial, reflected, initial and final value all
 * ones), bit by bit: the files are small, and there is no table to share
 * between threads.
 */
uint32_t
velha_crc32c(const char *data, size_t len)
{
	uint32_t	crc = 0xFFFFFFFFu;

	for (size_t i = 0; i < len; i++)
	{
		/* Without the cast, a byte of 0x80 or above would be sign-extended where char is signed
		   and would flip the upper bits of crc too. */
		crc ^= (unsigned char) data[i];
		for (int k = 0; k < 8; k++)
			crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
	}
	return crc ^ 0xFFFFFFFFu;
}

/* Rounds len up to a multiple of 16 and adds one more block of 16, so the result lies between 16
   and 31 and is never zero: 20 gives 12 + 16 = 28 (48 in all), 32 gives 0 + 16 = 16 (also 48). */
size_t
velha_padding(size_t len)
{
	return (16 - len % 16) % 16 + 16;
}

/* The size velha_sign will write for the same text. The checksum has to be computed even for the
   length, because it is printed in decimal without leading zeros and its line varies from 6 to 15
   bytes. Both functions must keep the same arithmetic. */
size_t
velha_signed_length(const char *text, size_t len)
{
	char		line[32];
	int			n = snprintf(line, sizeof(line), "crc=%" PRIu32 "\n", velha_crc32c(text, len));
	size_t		signed_len = len + (size_t) n;

	return signed_len + velha_padding(signed_len);
}

/* Writes the text, its crc line and the zero padding, and returns the total; 0 means outlen is too
   small, and out is then untouched. A text of 100 bytes with a ten-digit checksum takes 100 + 15 =
   115 bytes, then 29 of padding: 144. */
size_t
velha_sign(const char *text, size_t len, char *out, size_t outlen)
{
	char		line[32];
	int			n = snprintf(line, sizeof(line), "crc=%" PRIu32 "\n", velha_crc32c(text, len));
	size_t		signed_len = len + (size_t) n;
	size_t		total = signed_len + velha_padding(signed_len);

	if (total > outlen)
		return 0;
	/* memmove lets out and text be the same buffer; the checksum was taken before anything is
	   overwritten. */
	memmove(out, text, len);
	memcpy(out + len, line, (size_t) n);
	memset(out + signed_len, 0, total - signed_len);
	return total;
}

/* Undoes velha_sign in place. On success data ends with a NUL where the crc line began, so it can
   go straight to the parsers as a string, and *text_len is its length. The buffer may be altered
   on failure as well. */
bool
velha_check_signed(char *data, size_t len, size_t *text_len, const char *name, char *err, size_t errlen)
{
	char	   *crcline;
	char	   *end;
	unsigned long want;

	/* Drops the padding, however long it is. The text itself may hold no NUL, since the string
	   functions below and the parsers would stop at it and overlook the rest. */
	while (len > 0 && data[len - 1] == '\0')
		len--;
	if (memchr(data, '\0', len) != NULL)
	{
		snprintf(err, errlen, "\"%s\": NUL byte inside the text", name);
		return false;
	}
	if (len == 0 || data[len - 1] != '\n')
	{
		snprintf(err, errlen, "\"%s\": no crc line", name);
		return false;
	}
	/* Ending the string over the last line feed makes strrchr find the one before the crc line,
	   and lets strtoul stop at the end of the number. With no earlier line feed the crc line is
	   the whole data and the text is empty, which has checksum 0. */
	data[len - 1] = '\0';
	crcline = strrchr(data, '\n');
	crcline = crcline ? crcline + 1 : data;
	/* The first character must be a digit because strtoul would also take leading blanks or a
	   sign. */
	if (strncmp(crcline, "crc=", 4) != 0 || crcline[4] < '0' || crcline[4] > '9')
	{
		snprintf(err, errlen, "\"%s\": no crc line", name);
		return false;
	}
	errno = 0;
	want = strtoul(crcline + 4, &end, 10);
	if (errno != 0 || *end != '\0' || want > UINT32_MAX)
	{
		snprintf(err, errlen, "\"%s\": malformed crc line", name);
		return false;
	}
	*crcline = '\0';
	if (velha_crc32c(data, (size_t) (crcline - data)) != (uint32_t) want)
	{
		snprintf(err, errlen, "\"%s\": checksum mismatch", name);
		return false;
	}
	*text_len = (size_t) (crcline - data);
	return true;
}

/* Appends to out as snprintf does; tracks the length needed in *used. */
static void put(char *out, size_t outlen, size_t *used, const char *fmt, ...) __attribute__((format(printf, 4, 5)));

static void
put(char *out, size_t outlen, size_t *used, const char *fmt, ...)
{
	va_list		ap;
	int			n;

	va_start(ap, fmt);
	/* Once the buffer is full, vsnprintf gets size 0 and only counts, so *used keeps growing to
	   the full length needed. */
	n = vsnprintf(*used < outlen ? out + *used : NULL, *used < outlen ? outlen - *used : 0, fmt, ap);
	va_end(ap);
	if (n > 0)
		*used += (size_t) n;
}

size_t
velha_format_config(const VelhaConfig *cfg, bool settings, char *out, size_t outlen)
{
	size_t		used = 0;

	put(out, outlen, &used, "node_count=%d\n", cfg->nmembers);
	for (int i = 0; i < cfg->nmembers; i++)
	{
		const VelhaMember *m = &cfg->members[i];

		put(out, outlen, &used, "%d:%s:%d:%d:%s\n", m->id, m->host, m->velha_port, m->pg_port,
			velha_kind_name(m->kind));
	}
	if (settings)
	{
		put(out, outlen, &used, "config_version=%" PRId64 "\nnquorum=%d\nminnodes=%d\n", cfg->version,
			cfg->nquorum, cfg->minnodes);
		/* A negative sync_max stands for no MAX, as parse_sync sets it when the value names none. */
		if (cfg->sync_max >= 0)
			put(out, outlen, &used, "synchronous_standby_names = MIN %d MAX %d\n", cfg->sync_min, cfg->sync_max);
		else
			put(out, outlen, &used, "synchronous_standby_names = MIN %d\n", cfg->sync_min);
	}
	/* The comparison is strict because the closing NUL needs a byte too: at used == outlen the
	   last character was already cut. 0 reports that the text did not fit. */
	return used < outlen ? used : 0;
}

size_t
velha_format_state(const VelhaNodeState *st, char *out, size_t outlen)
{
	size_t		used = 0;

	put(out, outlen, &used, "node_id=%d\nleader_id=%d\nterm=%" PRId64 "\nvoted_for=%d\nlast_known_state=%s\n",
		st->node_id, st->leader_id, st->term, st->voted_for, velha_state_name(st->last_known_state));
	return used < outlen ? used : 0;
}

/* ---- parsing ---- */

#define LINE_MAX_LEN (VELHA_HOST_LEN + 128)

/*
 * The next line of text at *pos into line (without its line feed); false
 * at the end. An overlong line comes back cut, flagged in *too_long.
 */
static bool
next_line(const char **pos, char *line, bool *too_long)
{
	const char *p = *pos;
	const char *nl;
	size_t		len;

	if (*p == '\0')
		return false;
	nl = strchr(p, '\n');
	len = nl ? (size_t) (nl - p) : strlen(p);
	*too_long = len >= LINE_MAX_LEN;
	if (*too_long)
		len = LINE_MAX_LEN - 1;
	/* line must have room for LINE_MAX_LEN bytes. *pos moves past the whole line even when only
	   its start was copied, so the next call begins at a true line start. */
	memcpy(line, p, len);
	line[len] = '\0';
	*pos = nl ? nl + 1 : p + strlen(p);
	return true;
}

/* Takes a whole decimal number within min and max, both included. Trailing characters, an empty
   string and overflow are refused, and *out is then left as it was. */
static bool
parse_int(const char *s, int64_t min, int64_t max, int64_t *out)
{
	char	   *end;
	long long	v;

	if (*s == '\0')
		return false;
	errno = 0;
	v = strtoll(s, &end, 10);
	if (errno != 0 || *end != '\0' || v < min || v > max)
		return false;
	*out = v;
	return true;
}

/* Cuts blanks off the end in the buffer itself and returns a pointer past those at the start. The
   carriage return is included, so lines ending in CR LF parse too. */
static char *
trim(char *s)
{
	char	   *e;

	while (*s == ' ' || *s == '\t' || *s == '\r')
		s++;
	e = s + strlen(s);
	while (e > s && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r'))
		*--e = '\0';
	return s;
}

/* "id:host:velha_port:pg_port:kind"; the host may itself hold colons. */
static bool
parse_member(char *line, VelhaMember *m)
{
	char	   *first = strchr(line, ':');
	char	   *p3,
			   *p2,
			   *p1;
	int64_t		v;

	if (!first)
		return false;
	/* The last three colons are cut from the right and the first from the left, and what remains
	   between is the host. "1:::1:7000:5432:regular" gives id 1, host "::1", ports 7000 and 5432. */
	p3 = strrchr(line, ':');
	*p3 = '\0';
	p2 = strrchr(line, ':');
	if (!p2 || p2 <= first)
		return false;
	*p2 = '\0';
	p1 = strrchr(line, ':');
	if (!p1 || p1 < first)
		return false;
	*p1 = '\0';
	*first = '\0';
	if (!parse_int(line, 1, INT32_MAX, &v))
		return false;
	m->id = (int) v;
	/* With one field missing, as in "1:h:7000:regular", p1 is the first colon itself and the line
	   is refused here; so is an empty host. */
	if (first + 1 >= p1 || strlen(first + 1) >= VELHA_HOST_LEN)
		return false;
	snprintf(m->host, VELHA_HOST_LEN, "%s", first + 1);
	if (!parse_int(p1 + 1, 0, 65535, &v))
		return false;
	m->velha_port = (int) v;
	if (!parse_int(p2 + 1, 1, 65535, &v))
		return false;
	m->pg_port = (int) v;
	if (strcmp(p3 + 1, "regular") == 0)
		m->kind = VELHA_KIND_REGULAR;
	else if (strcmp(p3 + 1, "referee") == 0)
		m->kind = VELHA_KIND_REFEREE;
	else if (strcmp(p3 + 1, "referee_with_wal") == 0)
		m->kind = VELHA_KIND_REFEREE_WITH_WAL;
	else
		return false;
	return true;
}

/* "MIN n" with an optional "MAX m". */
static bool
parse_sync(char *value, int *min, int *max)
{
	char	   *tok;
	char	   *save = NULL;
	int64_t		v;

	*min = 0;
	*max = -1;
	/* Reads pairs of keyword and number in either order and any letter case. An empty value leaves
	   0 and -1, and a repeated keyword overrides the earlier one. */
	tok = strtok_r(value, " \t", &save);
	while (tok)
	{
		char	   *num = strtok_r(NULL, " \t", &save);

		if (!num || !parse_int(num, 0, INT32_MAX, &v))
			return false;
		if (strcasecmp(tok, "MIN") == 0)
			*min = (int) v;
		else if (strcasecmp(tok, "MAX") == 0)
			*max = (int) v;
		else
			return false;
		tok = strtok_r(NULL, " \t", &save);
	}
	return true;
}

bool
velha_parse_config(const char *text, VelhaConfig *cfg, char *err, size_t errlen)
{
	const char *pos = text;
	char		line[LINE_MAX_LEN];
	bool		too_long;
	int64_t		count = -1;
	int			lineno = 0;

	/* Only the member count is reset. Settings the text does not mention keep what the caller had
	   in cfg, and after a failure cfg may be partly filled. */
	cfg->nmembers = 0;
	while (next_line(&pos, line, &too_long))
	{
		char	   *eq = strchr(line, '=');

		lineno++;
		if (too_long)
			goto bad;
		/* Any line with an equals sign is a setting; the others are member lines or blank. */
		if (eq)
		{
			char	   *key;
			char	   *value;
			int64_t		v;

			*eq = '\0';
			key = trim(line);
			value = trim(eq + 1);
			if (strcmp(key, "node_count") == 0)
			{
				if (!parse_int(value, 0, VELHA_MAX_MEMBERS, &count))
					goto bad;
			}
			else if (strcmp(key, "config_version") == 0)
			{
				if (!parse_int(value, 1, INT64_MAX, &v))
					goto bad;
				cfg->version = v;
			}
			else if (strcmp(key, "nquorum") == 0)
			{
				if (!parse_int(value, 1, INT32_MAX, &v))
					goto bad;
				cfg->nquorum = (int) v;
			}
			else if (strcmp(key, "minnodes") == 0)
			{
				if (!parse_int(value, 1, INT32_MAX, &v))
					goto bad;
				cfg->minnodes = (int) v;
			}
			else if (strcmp(key, "synchronous_standby_names") == 0)
			{
				if (!parse_sync(value, &cfg->sync_min, &cfg->sync_max))
					goto bad;
			}
			/* other settings are not ours to read */
			continue;
		}
		/* This also strips the end of line in place, so parse_member does not see a carriage
		   return after the kind. Blanks before the id stay, and strtoll skips them. */
		if (*trim(line) == '\0')
			continue;
		if (cfg->nmembers >= VELHA_MAX_MEMBERS)
		{
			snprintf(err, errlen, "node file: more than %d members", VELHA_MAX_MEMBERS);
			return false;
		}
		/* The member is parsed into the first free slot and counted only after the duplicate
		   check, so that loop does not compare it with itself. */
		if (!parse_member(line, &cfg->members[cfg->nmembers]))
			goto bad;
		for (int i = 0; i < cfg->nmembers; i++)
		{
			if (cfg->members[i].id == cfg->members[cfg->nmembers].id)
			{
				snprintf(err, errlen, "node file: node %d listed twice", cfg->members[i].id);
				return false;
			}
		}
		cfg->nmembers++;
	}
	/* count starts at -1, so a text without node_count fails here, even one with no members. */
	if (count != cfg->nmembers)
	{
		snprintf(err, errlen, "node file: node_count %lld does not match %d member lines", (long long) count,
				 cfg->nmembers);
		return false;
	}
	return true;
bad:
	snprintf(err, errlen, "node file: malformed line %d", lineno);
	return false;
}

bool
velha_parse_state(const char *text, VelhaNodeState *st, char *err, size_t errlen)
{
	const char *pos = text;
	char		line[LINE_MAX_LEN];
	bool		too_long;
	bool		have_id = false;

	/* Fields the file leaves out keep these defaults; only node_id is required. */
	memset(st, 0, sizeof(*st));
	st->term = 1;
	st->last_known_state = VELHA_STATE_UNKNOWN;
	while (next_line(&pos, line, &too_long))
	{
		char	   *eq = strchr(line, '=');
		char	   *key;
		char	   *value;
		int64_t		v;

		if (!eq || too_long)
		{
			if (!too_long && *trim(line) == '\0')
				continue;
			snprintf(err, errlen, "state file: malformed line \"%.64s\"", line);
			return false;
		}
		*eq = '\0';
		key = trim(line);
		value = trim(eq + 1);
		/* The range check is part of each condition, so a bad number falls through to the last
		   branch just as an unknown key does. Unlike the node file, an unknown key fails the whole
		   parse, so a new field needs its branch here before any file carries it. */
		if (strcmp(key, "node_id") == 0 && parse_int(value, 1, INT32_MAX, &v))
		{
			st->node_id = (int) v;
			have_id = true;
		}
		else if (strcmp(key, "leader_id") == 0 && parse_int(value, 0, INT32_MAX, &v))
			st->leader_id = (int) v;
		else if (strcmp(key, "term") == 0 && parse_int(value, 0, INT64_MAX, &v))
			st->term = v;
		else if (strcmp(key, "voted_for") == 0 && parse_int(value, 0, INT32_MAX, &v))
			st->voted_for = (int) v;
		else if (strcmp(key, "last_known_state") == 0)
			st->last_known_state = velha_state_parse(value);
		else
		{
			snprintf(err, errlen, "state file: bad value for \"%.64s\"", key);
			return false;
		}
	}
	if (!have_id)
	{
		snprintf(err, errlen, "state file: no node_id");
		return false;
	}
	return true;
}
