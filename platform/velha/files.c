/*
 * The node's files.
 *
 * pg_velha/velha.conf (the node file: members and the group's settings) and
 * pg_velha/velha.state (this node's id, leader and term) are checksummed;
 * their layout is nodefile.c's, which the keeper and velhactl share.
 * They are written beside their place and renamed over it, never under
 * the shared lock (velha.h).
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
	size_t		len = strlen(text);
	size_t		total = velha_signed_length(text, len);
	char	   *buf = palloc(total);
	bool		ok;

	if (velha_sign(text, len, buf, total) != total)
	{
		snprintf(err, errlen, "could not sign \"%s\"", path);
		pfree(buf);
		return false;
	}
	ok = velha_write_file_atomic(path, buf, total, err, errlen);
	pfree(buf);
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
	size_t		text_len;
	char	   *data = read_whole(path, &len, err, errlen);

	if (!data)
		return false;
	if (!velha_check_signed(data, len, &text_len, path, err, errlen))
	{
		pfree(data);
		return false;
	}
	*text = data;
	return true;
}

char *
velha_config_text(const VelhaConfig *cfg)
{
	char	   *buf = palloc(VELHA_CONFIG_TEXT_LEN);

	if (velha_format_config(cfg, true, buf, VELHA_CONFIG_TEXT_LEN) == 0)
		elog(ERROR, "velha: the node file of %d members does not fit %d bytes", cfg->nmembers,
			 VELHA_CONFIG_TEXT_LEN);
	return buf;
}

bool
velha_store_state(const VelhaNodeState *st, char *err, size_t errlen)
{
	char		text[VELHA_STATE_TEXT_LEN];

	Assert(LWLockHeldByMe(velha_shared->file_lock) && !LWLockHeldByMe(velha_shared->lock));
	if (velha_format_state(st, text, sizeof(text)) == 0)
	{
		snprintf(err, errlen, "the state does not fit %d bytes", VELHA_STATE_TEXT_LEN);
		return false;
	}
	if (!velha_write_signed(VELHA_STATE_FILE, text, err, errlen))
		return false;
	LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
	velha_shared->node = *st;
	LWLockRelease(velha_shared->lock);
	return true;
}

bool
velha_store_config(const VelhaConfig *cfg, char *err, size_t errlen)
{
	char	   *text;
	bool		ok;

	Assert(LWLockHeldByMe(velha_shared->file_lock) && !LWLockHeldByMe(velha_shared->lock));
	text = velha_config_text(cfg);
	ok = velha_write_signed(VELHA_NODE_FILE, text, err, errlen);
	pfree(text);
	if (!ok)
		return false;
	LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
	velha_shared->cfg = *cfg;
	LWLockRelease(velha_shared->lock);
	return true;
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
