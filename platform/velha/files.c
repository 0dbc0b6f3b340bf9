/*
 * The node's files.
 *
 * pg_velha/velha.conf (the node file: members and the group's settings) and
 * pg_velha/velha.state (this node's id, leader and term) are checksummed:
 * text lines, a line "crc=<CRC-32C of the lines>", then 16 to 31 NUL bytes
 * bringing the length to a multiple of 16. The keeper writes both files
 * itself after a point-in-time restore, so their layout is fixed.
 *
 * postgresql.velha.conf holds the settings of this node that the server
 * reads through an include line; the extension changes single lines of it.
 *
 * Nothing here raises an error: failures come back as false with a message,
 * so the worker can keep running and report them.
 */
#include "postgres.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/stringinfo.h"
#include "velha.h"

static uint32 crc_table[256];
static bool crc_table_ready = false;

/* CRC-32C (Castagnoli polynomial, reflected, initial and final value all ones). */
uint32
velha_crc32c(const char *data, size_t len)
{
	uint32		crc = 0xFFFFFFFF;

	if (!crc_table_ready)
	{
		for (uint32 i = 0; i < 256; i++)
		{
			uint32		c = i;

			for (int k = 0; k < 8; k++)
				c = (c & 1) ? (c >> 1) ^ 0x82F63B78 : c >> 1;
			crc_table[i] = c;
		}
		crc_table_ready = true;
	}
	for (size_t i = 0; i < len; i++)
		crc = crc_table[(crc ^ (unsigned char) data[i]) & 0xFF] ^ (crc >> 8);
	return crc ^ 0xFFFFFFFF;
}

char *
velha_sign(const char *text)
{
	return psprintf("%scrc=%u\n", text, velha_crc32c(text, strlen(text)));
}

bool
velha_write_file_atomic(const char *path, const char *data, size_t len, char *err, size_t errlen)
{
	char		tmp[MAXPGPATH];
	char		dir[MAXPGPATH];
	char	   *slash;
	int			fd;
	mode_t		mode = 0600;
	struct stat st;
	size_t		done = 0;

	if (stat(path, &st) == 0)
		mode = st.st_mode & 07777;
	snprintf(tmp, sizeof(tmp), "%s.tmp", path);
	fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | PG_BINARY, mode);
	if (fd < 0)
	{
		snprintf(err, errlen, "could not create \"%s\": %m", tmp);
		return false;
	}
	while (done < len)
	{
		ssize_t		n = write(fd, data + done, len - done);

		if (n < 0)
		{
			if (errno == EINTR)
				continue;
			snprintf(err, errlen, "could not write \"%s\": %m", tmp);
			close(fd);
			unlink(tmp);
			return false;
		}
		done += n;
	}
	if (fsync(fd) != 0)
	{
		snprintf(err, errlen, "could not fsync \"%s\": %m", tmp);
		close(fd);
		unlink(tmp);
		return false;
	}
	close(fd);
	if (rename(tmp, path) != 0)
	{
		snprintf(err, errlen, "could not rename \"%s\" to \"%s\": %m", tmp, path);
		unlink(tmp);
		return false;
	}
	strlcpy(dir, path, sizeof(dir));
	slash = strrchr(dir, '/');
	if (slash)
		*slash = '\0';
	else
		strlcpy(dir, ".", sizeof(dir));
	fd = open(dir, O_RDONLY);
	if (fd >= 0)
	{
		(void) fsync(fd);
		close(fd);
	}
	return true;
}

bool
velha_write_signed(const char *path, const char *text, char *err, size_t errlen)
{
	char	   *signed_text = velha_sign(text);
	size_t		len = strlen(signed_text);
	size_t		pad = (16 - len % 16) % 16 + 16;
	char	   *buf = palloc0(len + pad);
	bool		ok;

	memcpy(buf, signed_text, len);
	ok = velha_write_file_atomic(path, buf, len + pad, err, errlen);
	pfree(buf);
	pfree(signed_text);
	return ok;
}

static char *
read_whole(const char *path, size_t *len, char *err, size_t errlen)
{
	int			fd = open(path, O_RDONLY | PG_BINARY, 0);
	StringInfoData buf;
	char		chunk[8192];

	if (fd < 0)
	{
		snprintf(err, errlen, "could not open \"%s\": %m", path);
		return NULL;
	}
	initStringInfo(&buf);
	for (;;)
	{
		ssize_t		n = read(fd, chunk, sizeof(chunk));

		if (n < 0)
		{
			if (errno == EINTR)
				continue;
			snprintf(err, errlen, "could not read \"%s\": %m", path);
			close(fd);
			pfree(buf.data);
			return NULL;
		}
		if (n == 0)
			break;
		appendBinaryStringInfo(&buf, chunk, n);
	}
	close(fd);
	*len = buf.len;
	return buf.data;
}

/*
 * Reads a checksummed file and returns its text lines (without the crc
 * line). A missing crc line or a checksum that does not match is an error.
 */
bool
velha_read_signed(const char *path, char **text, char *err, size_t errlen)
{
	size_t		len;
	char	   *data = read_whole(path, &len, err, errlen);
	char	   *crcline;
	char	   *end;
	unsigned long want;

	if (!data)
		return false;
	while (len > 0 && data[len - 1] == '\0')
		len--;
	if (memchr(data, '\0', len) != NULL)
	{
		snprintf(err, errlen, "\"%s\": NUL byte inside the text", path);
		return false;
	}
	data[len] = '\0';
	if (len == 0 || data[len - 1] != '\n')
	{
		snprintf(err, errlen, "\"%s\": no crc line", path);
		return false;
	}
	data[len - 1] = '\0';
	crcline = strrchr(data, '\n');
	crcline = crcline ? crcline + 1 : data;
	if (strncmp(crcline, "crc=", 4) != 0 || crcline[4] < '0' || crcline[4] > '9')
	{
		snprintf(err, errlen, "\"%s\": no crc line", path);
		return false;
	}
	errno = 0;
	want = strtoul(crcline + 4, &end, 10);
	if (errno != 0 || *end != '\0' || want > PG_UINT32_MAX)
	{
		snprintf(err, errlen, "\"%s\": malformed crc line", path);
		return false;
	}
	*crcline = '\0';
	if (velha_crc32c(data, crcline - data) != (uint32) want)
	{
		snprintf(err, errlen, "\"%s\": checksum mismatch", path);
		return false;
	}
	*text = data;
	return true;
}

static bool
parse_int(const char *s, int64 min, int64 max, int64 *out)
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

/* "id:host:velha_port:pg_port:kind"; the host may itself hold colons. */
static bool
parse_member(char *line, VelhaMember *m)
{
	char	   *first = strchr(line, ':');
	char	   *p3,
			   *p2,
			   *p1;
	int64		v;

	if (!first)
		return false;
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
	if (!parse_int(line, 1, PG_INT32_MAX, &v))
		return false;
	m->id = (int) v;
	if (first + 1 >= p1 || strlen(first + 1) >= VELHA_HOST_LEN)
		return false;
	strlcpy(m->host, first + 1, VELHA_HOST_LEN);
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
	int64		v;

	*min = 0;
	*max = -1;
	tok = strtok_r(value, " \t", &save);
	while (tok)
	{
		char	   *num = strtok_r(NULL, " \t", &save);

		if (!num || !parse_int(num, 0, PG_INT32_MAX, &v))
			return false;
		if (pg_strcasecmp(tok, "MIN") == 0)
			*min = (int) v;
		else if (pg_strcasecmp(tok, "MAX") == 0)
			*max = (int) v;
		else
			return false;
		tok = strtok_r(NULL, " \t", &save);
	}
	return true;
}

/*
 * Parses the node file's text. Settings the file does not hold keep the
 * values the caller put into cfg (the node's settings): the keeper writes
 * a node file of members only after a restore.
 */
bool
velha_parse_config(const char *text, VelhaConfig *cfg, char *err, size_t errlen)
{
	char	   *copy = pstrdup(text);
	char	   *line;
	char	   *save = NULL;
	int64		count = -1;
	int			lineno = 0;

	cfg->nmembers = 0;
	for (line = strtok_r(copy, "\n", &save); line; line = strtok_r(NULL, "\n", &save))
	{
		char	   *eq = strchr(line, '=');

		lineno++;
		if (eq)
		{
			char	   *key;
			char	   *value;
			int64		v;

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
				if (!parse_int(value, 1, PG_INT64_MAX, &v))
					goto bad;
				cfg->version = v;
			}
			else if (strcmp(key, "nquorum") == 0)
			{
				if (!parse_int(value, 1, PG_INT32_MAX, &v))
					goto bad;
				cfg->nquorum = (int) v;
			}
			else if (strcmp(key, "minnodes") == 0)
			{
				if (!parse_int(value, 1, PG_INT32_MAX, &v))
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
		if (*trim(line) == '\0')
			continue;
		if (cfg->nmembers >= VELHA_MAX_MEMBERS)
		{
			snprintf(err, errlen, "node file: more than %d members", VELHA_MAX_MEMBERS);
			return false;
		}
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
	if (count != cfg->nmembers)
	{
		snprintf(err, errlen, "node file: node_count %lld does not match %d member lines",
				 (long long) count, cfg->nmembers);
		return false;
	}
	return true;
bad:
	snprintf(err, errlen, "node file: malformed line %d", lineno);
	return false;
}

char *
velha_format_config(const VelhaConfig *cfg)
{
	StringInfoData buf;

	initStringInfo(&buf);
	appendStringInfo(&buf, "node_count=%d\n", cfg->nmembers);
	for (int i = 0; i < cfg->nmembers; i++)
	{
		const VelhaMember *m = &cfg->members[i];

		appendStringInfo(&buf, "%d:%s:%d:%d:%s\n", m->id, m->host, m->velha_port, m->pg_port,
						 velha_kind_name(m->kind));
	}
	appendStringInfo(&buf, "config_version=" INT64_FORMAT "\n", cfg->version);
	appendStringInfo(&buf, "nquorum=%d\n", cfg->nquorum);
	appendStringInfo(&buf, "minnodes=%d\n", cfg->minnodes);
	if (cfg->sync_max >= 0)
		appendStringInfo(&buf, "synchronous_standby_names = MIN %d MAX %d\n", cfg->sync_min, cfg->sync_max);
	else
		appendStringInfo(&buf, "synchronous_standby_names = MIN %d\n", cfg->sync_min);
	return buf.data;
}

bool
velha_parse_state(const char *text, VelhaNodeState *st, char *err, size_t errlen)
{
	char	   *copy = pstrdup(text);
	char	   *line;
	char	   *save = NULL;
	bool		have_id = false;

	memset(st, 0, sizeof(*st));
	st->term = 1;
	strlcpy(st->last_known_state, "UNKNOWN", VELHA_STATE_LEN);
	for (line = strtok_r(copy, "\n", &save); line; line = strtok_r(NULL, "\n", &save))
	{
		char	   *eq = strchr(line, '=');
		char	   *key;
		char	   *value;
		int64		v;

		if (!eq)
		{
			if (*trim(line) == '\0')
				continue;
			snprintf(err, errlen, "state file: malformed line \"%s\"", line);
			return false;
		}
		*eq = '\0';
		key = trim(line);
		value = trim(eq + 1);
		if (strcmp(key, "node_id") == 0 && parse_int(value, 1, PG_INT32_MAX, &v))
		{
			st->node_id = (int) v;
			have_id = true;
		}
		else if (strcmp(key, "leader_id") == 0 && parse_int(value, 0, PG_INT32_MAX, &v))
			st->leader_id = (int) v;
		else if (strcmp(key, "term") == 0 && parse_int(value, 0, PG_INT64_MAX, &v))
			st->term = v;
		else if (strcmp(key, "voted_for") == 0 && parse_int(value, 0, PG_INT32_MAX, &v))
			st->voted_for = (int) v;
		else if (strcmp(key, "last_known_state") == 0 && strlen(value) < VELHA_STATE_LEN)
			strlcpy(st->last_known_state, value, VELHA_STATE_LEN);
		else
		{
			snprintf(err, errlen, "state file: bad value for \"%s\"", key);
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

char *
velha_format_state(const VelhaNodeState *st)
{
	return psprintf("node_id=%d\nleader_id=%d\nterm=" INT64_FORMAT "\nvoted_for=%d\nlast_known_state=%s\n",
					st->node_id, st->leader_id, st->term, st->voted_for, st->last_known_state);
}

char *
velha_setting_quote(const char *v)
{
	StringInfoData buf;

	initStringInfo(&buf);
	appendStringInfoChar(&buf, '\'');
	for (const char *p = v; *p; p++)
	{
		if (*p == '\'')
			appendStringInfoChar(&buf, '\'');
		appendStringInfoChar(&buf, *p);
	}
	appendStringInfoChar(&buf, '\'');
	return buf.data;
}

/*
 * Sets "name = value" in postgresql.velha.conf, replacing the line that sets
 * name or adding one; every other line stays as it is.
 */
bool
velha_set_setting(const char *name, const char *value, char *err, size_t errlen)
{
	size_t		len = 0;
	char	   *data = read_whole(VELHA_SETTINGS_FILE, &len, err, errlen);
	StringInfoData out;
	char	   *line;
	char	   *next;
	bool		found = false;
	bool		ok;

	if (!data)
		return false;
	initStringInfo(&out);
	for (line = data; line && *line; line = next)
	{
		char	   *nl = strchr(line, '\n');
		char	   *p = line;
		size_t		nlen = strlen(name);

		next = nl ? nl + 1 : NULL;
		if (nl)
			*nl = '\0';
		while (*p == ' ' || *p == '\t')
			p++;
		if (strncmp(p, name, nlen) == 0)
		{
			char	   *q = p + nlen;

			while (*q == ' ' || *q == '\t')
				q++;
			if (*q == '=')
			{
				if (!found)
					appendStringInfo(&out, "%s = %s\n", name, value);
				found = true;
				continue;
			}
		}
		appendStringInfo(&out, "%s\n", line);
	}
	if (!found)
		appendStringInfo(&out, "%s = %s\n", name, value);
	ok = velha_write_file_atomic(VELHA_SETTINGS_FILE, out.data, out.len, err, errlen);
	pfree(out.data);
	pfree(data);
	return ok;
}

/*
 * The value of synchronous_standby_names that the leader needs: ANY n of
 * the walreceivers of the data members other than itself. A minimum that no
 * member can meet keeps writes waiting, as the minimum asks.
 */
char *
velha_sync_names(const VelhaConfig *cfg, int self_id)
{
	StringInfoData buf;
	int			listed = 0;

	if (cfg->sync_min <= 0)
		return pstrdup("''");
	initStringInfo(&buf);
	appendStringInfo(&buf, "'ANY %d (", cfg->sync_min);
	for (int i = 0; i < cfg->nmembers; i++)
	{
		const VelhaMember *m = &cfg->members[i];

		if (m->id == self_id || m->kind == VELHA_KIND_REFEREE)
			continue;
		appendStringInfo(&buf, "%svelha_node_%d", listed ? ", " : "", m->id);
		listed++;
	}
	if (listed == 0)
		appendStringInfoString(&buf, "velha_no_standby");
	appendStringInfoString(&buf, ")'");
	return buf.data;
}
