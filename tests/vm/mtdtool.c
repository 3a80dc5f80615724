/* VM test helper for MTD character devices (runs inside the VM, static):
 *   mtdtool info DEV         geometry (MEMGETINFO) and the bad erase blocks (MEMGETBADBLOCK)
 *   mtdtool save DEV FILE    the whole partition into FILE (bad blocks read as they are)
 *   mtdtool load DEV FILE    erase every good block, then write every page (NOR: 4 KiB) of FILE
 *                            that is not all 0xFF (bad blocks left alone): the contents saved
 *                            before a reboot
 */
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int fail(const char *what)
{
	fprintf(stderr, "mtdtool: %s: %s\n", what, strerror(errno));
	return 1;
}

static int is_bad(int fd, unsigned long long at)
{
	loff_t o = (loff_t)at;
	return ioctl(fd, MEMGETBADBLOCK, &o) > 0;
}

int main(int argc, char **argv)
{
	struct mtd_info_user mi;
	int fd;

	if (argc < 3)
		return 2;
	fd = open(argv[2], strcmp(argv[1], "load") == 0 ? O_RDWR : O_RDONLY);
	if (fd < 0)
		return fail(argv[2]);
	if (ioctl(fd, MEMGETINFO, &mi) != 0)
		return fail("MEMGETINFO");
	if (strcmp(argv[1], "info") == 0) {
		printf("%s size=0x%x erasesize=0x%x writesize=0x%x type=%u\n", argv[2], mi.size,
		       mi.erasesize, mi.writesize, mi.type);
		for (unsigned long long at = 0; at < mi.size; at += mi.erasesize)
			if (is_bad(fd, at))
				printf("  bad block at 0x%llx\n", at);
		return 0;
	}
	if (strcmp(argv[1], "save") == 0 && argc == 4) {
		FILE *out = fopen(argv[3], "wb");
		char *buf = malloc(mi.erasesize);
		if (!out || !buf)
			return fail(argv[3]);
		for (unsigned long long at = 0; at < mi.size; at += mi.erasesize) {
			ssize_t got = pread(fd, buf, mi.erasesize, (off_t)at);
			if (got != (ssize_t)mi.erasesize)
				memset(buf, 0xFF, mi.erasesize); /* an unreadable (bad) block */
			fwrite(buf, 1, mi.erasesize, out);
		}
		return fclose(out) == 0 ? 0 : fail(argv[3]);
	}
	if (strcmp(argv[1], "load") == 0 && argc == 4) {
		/* NAND takes whole pages; NOR (write size 1) takes any length: 4 KiB at a time. */
		unsigned page = mi.writesize >= 512 ? mi.writesize : 4096;
		char *buf = malloc(page);
		int in = open(argv[3], O_RDONLY);
		long pages = 0;
		if (in < 0 || !buf)
			return fail(argv[3]);
		for (unsigned long long at = 0; at < mi.size; at += mi.erasesize) {
			struct erase_info_user e = {(unsigned)at, mi.erasesize};
			if (!is_bad(fd, at) && ioctl(fd, MEMERASE, &e) != 0)
				fprintf(stderr, "mtdtool: erase 0x%llx: %s\n", at, strerror(errno));
		}
		for (unsigned long long at = 0; at < mi.size; at += page) {
			ssize_t got = pread(in, buf, page, (off_t)at);
			int blank = 1;
			if (got <= 0)
				break;
			memset(buf + got, 0xFF, page - (size_t)got);
			for (unsigned i = 0; i < page && blank; i++)
				blank = (unsigned char)buf[i] == 0xFF;
			if (blank || is_bad(fd, at - at % mi.erasesize))
				continue;
			if (pwrite(fd, buf, page, (off_t)at) != (ssize_t)page)
				return fail("write");
			pages++;
		}
		printf("mtdtool: %s loaded from %s (%ld pages)\n", argv[2], argv[3], pages);
		return 0;
	}
	return 2;
}
