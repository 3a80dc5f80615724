// VM test helper module: adds named MTD partitions on top of MTD device 0 (the whole nandsim
// chip), as the device's flash driver names its partitions. parts=name@offset+length,...
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/mtd/mtd.h>
#include <linux/mtd/partitions.h>
#include <linux/slab.h>
#include <linux/string.h>

static char *parts[16];
static int nparts;
module_param_array(parts, charp, &nparts, 0444);
MODULE_PARM_DESC(parts, "partitions as name@offset+length (bytes)");

static int add_one(struct mtd_info *chip, const char *part)
{
	unsigned long long offset, length;
	char *name, *at, *plus;
	int err;

	name = kstrdup(part, GFP_KERNEL);
	if (!name)
		return -ENOMEM;
	at = strchr(name, '@');
	plus = at ? strchr(at, '+') : NULL;
	if (!plus) {
		kfree(name);
		return -EINVAL;
	}
	*at = '\0';
	*plus = '\0';
	if (kstrtoull(at + 1, 0, &offset) || kstrtoull(plus + 1, 0, &length)) {
		kfree(name);
		return -EINVAL;
	}
	/* The partition keeps the name for its lifetime. */
	err = mtd_add_partition(chip, name, offset, length);
	pr_info("mtdnames: \"%s\" 0x%llx+0x%llx: %d\n", name, offset, length, err);
	return err;
}

static int __init mtdnames_init(void)
{
	struct mtd_info *chip = get_mtd_device(NULL, 0);
	int i, err = 0;

	if (IS_ERR(chip))
		return PTR_ERR(chip);
	for (i = 0; i < nparts && !err; i++)
		err = add_one(chip, parts[i]);
	put_mtd_device(chip);
	return err;
}
module_init(mtdnames_init);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Named MTD partitions for the update agent's VM test");
