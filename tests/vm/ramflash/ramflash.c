// VM test helper module: named MTD devices in RAM that behave like NOR flash (an erase sets a
// block to 0xFF, a write can only clear bits), for kernels that ship neither block2mtd, phram nor
// mtdram. The contents live as long as the module: the VM test saves and loads them around
// every reboot. parts=name:size,... erasesize=bytes (one erase size for all of them).
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/mtd/mtd.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#define RAMFLASH_MAX 16

static char *parts[RAMFLASH_MAX];
static int nparts;
module_param_array(parts, charp, &nparts, 0444);
MODULE_PARM_DESC(parts, "devices as name:size (bytes, a multiple of erasesize)");
static ulong erasesize = 0x20000;
module_param(erasesize, ulong, 0444);
MODULE_PARM_DESC(erasesize, "erase block size in bytes (default 128 KiB)");

// The structure owns mem and name, and the embedded mtd points back to it through priv. All of it
// has to stay in place until the device is unregistered.
struct ramflash {
	struct mtd_info mtd;
	u8 *mem;
	char *name;
};
static struct ramflash *devs[RAMFLASH_MAX];
static int ndevs;

static int ramflash_erase(struct mtd_info *mtd, struct erase_info *instr)
{
	struct ramflash *rf = mtd->priv;

	// Nothing here checks the range, nor do read and write: the MTD core compares requests with
	// mtd.size before it calls these handlers.
	memset(rf->mem + instr->addr, 0xff, instr->len);
	return 0;
}

static int ramflash_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen,
			 u_char *buf)
{
	struct ramflash *rf = mtd->priv;

	memcpy(buf, rf->mem + from, len);
	*retlen = len;
	return 0;
}

static int ramflash_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen,
			  const u_char *buf)
{
	struct ramflash *rf = mtd->priv;
	u8 *p = rf->mem + to;
	size_t i;

	// ANDing can clear bits but never set them: writing 0x3C over 0xF0 leaves 0x30. Only an erase
	// brings a bit back to 1.
	for (i = 0; i < len; i++)
		p[i] &= buf[i];
	*retlen = len;
	return 0;
}

static void ramflash_free(struct ramflash *rf)
{
	vfree(rf->mem);
	kfree(rf->name);
	kfree(rf);
}

static int ramflash_add(const char *part)
{
	struct ramflash *rf;
	char *colon;
	unsigned long size;
	int err = -ENOMEM;

	if (ndevs >= RAMFLASH_MAX)
		return -ENOSPC;
	// Zeroed memory lets the fail path free a half-built device, since vfree and kfree accept the
	// NULL of a part not yet allocated.
	rf = kzalloc(sizeof(*rf), GFP_KERNEL);
	if (!rf)
		return -ENOMEM;
	rf->name = kstrdup(part, GFP_KERNEL);
	if (!rf->name)
		goto fail;
	err = -EINVAL;
	colon = strchr(rf->name, ':');
	if (!colon)
		goto fail;
	*colon = '\0';
	// A size of 300000 with 128 KiB blocks leaves 37856 over and is refused. The modulo relies on
	// ramflash_init having ruled out an erasesize of 0.
	if (kstrtoul(colon + 1, 0, &size) || size == 0 || size % erasesize)
		goto fail;
	err = -ENOMEM;
	rf->mem = vmalloc(size);
	if (!rf->mem)
		goto fail;
	memset(rf->mem, 0xff, size);
	rf->mtd.name = rf->name;
	rf->mtd.type = MTD_NORFLASH;
	rf->mtd.flags = MTD_CAP_NORFLASH;
	rf->mtd.size = size;
	rf->mtd.erasesize = erasesize;
	rf->mtd.writesize = 1;
	rf->mtd.writebufsize = 64;
	rf->mtd.owner = THIS_MODULE;
	rf->mtd._erase = ramflash_erase;
	rf->mtd._read = ramflash_read;
	rf->mtd._write = ramflash_write;
	rf->mtd.priv = rf;
	// The device can be used as soon as it is registered, so its memory and handlers are set up
	// before this call.
	err = mtd_device_register(&rf->mtd, NULL, 0);
	if (err)
		goto fail;
	pr_info("ramflash: \"%s\" 0x%lx bytes, erase size 0x%lx\n", rf->name, size, erasesize);
	// Only registered devices enter the list, so ramflash_remove_all can unregister whatever it
	// finds there.
	devs[ndevs++] = rf;
	return 0;
fail:
	pr_err("ramflash: \"%s\": %d\n", part, err);
	ramflash_free(rf);
	return err;
}

static void ramflash_remove_all(void)
{
	while (ndevs > 0) {
		struct ramflash *rf = devs[--ndevs];

		// Unregistering comes first, because the handlers use the memory freed on the next line.
		mtd_device_unregister(&rf->mtd);
		ramflash_free(rf);
	}
}

static int __init ramflash_init(void)
{
	int i, err = 0;

	if (erasesize == 0)
		return -EINVAL;
	for (i = 0; i < nparts && !err; i++)
		err = ramflash_add(parts[i]);
	// When init fails, the kernel does not run the exit function, so the devices already added
	// have to be removed here.
	if (err)
		ramflash_remove_all();
	return err;
}

static void __exit ramflash_exit(void)
{
	ramflash_remove_all();
}

module_init(ramflash_init);
module_exit(ramflash_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("NOR-like MTD devices in RAM for the update agent's VM test");
