/* failing_flush_fs BACKING MOUNTPOINT: a file system that passes every
 * operation through to the folder BACKING but refuses to flush (fsync fails
 * with EIO), as a failing disk or a network file system may: what a
 * launcher does when FlushFileBuffers fails. Runs in the foreground until
 * unmounted. */
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

/* Absolute and without links once main has filled it, before FUSE starts; the handlers only read
   it, so they need no lock when FUSE calls them from several threads. */
static char backing[PATH_MAX];

/* FUSE paths begin with a slash, so plain joining is enough: /tmp/b and /dir/f give /tmp/b/dir/f. */
static const char *real(const char *path, char *out)
{
    snprintf(out, PATH_MAX, "%s%s", backing, path);
    return out;
}

/* Makes two declarations, so it needs a block around it and a different name for each use there,
   as fs_rename has. The buffer lives on the caller's stack, so concurrent requests do not share
   it. */
#define REAL(name, path) char name##_buffer[PATH_MAX]; const char *name = real(path, name##_buffer)

/* FUSE wants errors as negated errno values: a failed unlink of a missing file becomes -ENOENT.
   Success becomes 0, so calls that return a byte count or a descriptor cannot go through here. */
static int result(int value) { return value < 0 ? -errno : 0; }

static int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
    /* An open file is asked through its descriptor, which still works after its name is gone. */
    if (fi)
        return result(fstat((int)fi->fh, st));
    REAL(p, path);
    return result(lstat(p, st));
}

static int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info *fi,
                      enum fuse_readdir_flags flags)
{
    (void)offset, (void)fi, (void)flags;
    REAL(p, path);
    DIR *dir = opendir(p);
    if (!dir)
        return -errno;
    /* Offset 0 in each fill tells FUSE that the whole folder comes in one pass, which is why the
       offset argument can be ignored. */
    for (struct dirent *entry; (entry = readdir(dir));)
        fill(buf, entry->d_name, NULL, 0, 0);
    closedir(dir);
    return 0;
}

static int fs_mkdir(const char *path, mode_t mode) { REAL(p, path); return result(mkdir(p, mode)); }
static int fs_rmdir(const char *path) { REAL(p, path); return result(rmdir(p)); }
static int fs_unlink(const char *path) { REAL(p, path); return result(unlink(p)); }
static int fs_chmod(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    (void)fi;
    REAL(p, path);
    return result(chmod(p, mode));
}
static int fs_chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi)
{
    (void)fi;
    REAL(p, path);
    /* Changes a link itself, not what it points to. */
    return result(lchown(p, uid, gid));
}
static int fs_truncate(const char *path, off_t size, struct fuse_file_info *fi)
{
    if (fi)
        return result(ftruncate((int)fi->fh, size));
    REAL(p, path);
    return result(truncate(p, size));
}
static int fs_utimens(const char *path, const struct timespec times[2], struct fuse_file_info *fi)
{
    if (fi)
        return result(futimens((int)fi->fh, times));
    REAL(p, path);
    return result(utimensat(AT_FDCWD, p, times, AT_SYMLINK_NOFOLLOW));
}
static int fs_rename(const char *from, const char *to, unsigned int flags)
{
    /* Flags ask for such things as not replacing the target or swapping the two names; plain
       rename cannot do either, and ignoring them could overwrite a file. */
    if (flags)
        return -EINVAL;
    REAL(f, from);
    REAL(t, to);
    return result(rename(f, t));
}
static int fs_open(const char *path, struct fuse_file_info *fi)
{
    REAL(p, path);
    const int fd = open(p, fi->flags);
    if (fd < 0)
        return -errno;
    /* The descriptor stays in fh for reads, writes and the calls that take an open file, until
       fs_release closes it. */
    fi->fh = (uint64_t)fd;
    return 0;
}
static int fs_create(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    REAL(p, path);
    const int fd = open(p, fi->flags, mode);
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}
static int fs_read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    (void)path;
    /* Reads at the given offset without moving the descriptor's position, so parallel reads of one
       open file do not disturb each other. */
    const ssize_t got = pread((int)fi->fh, buf, size, offset);
    return got < 0 ? -errno : (int)got;
}
static int fs_write(const char *path, const char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    (void)path;
    const ssize_t put = pwrite((int)fi->fh, buf, size, offset);
    return put < 0 ? -errno : (int)put;
}
static int fs_release(const char *path, struct fuse_file_info *fi)
{
    (void)path;
    close((int)fi->fh);
    return 0;
}
static int fs_statfs(const char *path, struct statvfs *st) { REAL(p, path); return result(statvfs(p, st)); }
/* Writes have already reached the backing file, so its content reads back as usual and only the
   flush reports failure. The handler has to be there: the kernel takes a file system without one
   as having flushed successfully. */
static int fs_fsync(const char *path, int datasync, struct fuse_file_info *fi)
{
    (void)path, (void)datasync, (void)fi;
    return -EIO;
}

static const struct fuse_operations operations = {
    .getattr = fs_getattr, .readdir = fs_readdir, .mkdir = fs_mkdir, .rmdir = fs_rmdir, .unlink = fs_unlink,
    .chmod = fs_chmod, .chown = fs_chown, .truncate = fs_truncate, .utimens = fs_utimens, .rename = fs_rename,
    .open = fs_open, .create = fs_create, .read = fs_read, .write = fs_write, .release = fs_release,
    .statfs = fs_statfs, .fsync = fs_fsync,
};

int main(int argc, char **argv)
{
    /* The count is tested first, so argv[1] exists when realpath reads it; a BACKING that does not
       exist ends here too. */
    if (argc != 3 || !realpath(argv[1], backing)) {
        fprintf(stderr, "usage: failing_flush_fs BACKING MOUNTPOINT\n");
        return 2;
    }
    /* BACKING is kept from FUSE, which gets only the mount point. allow_other lets other users in,
       and default_permissions has the kernel check the mode bits, since the handlers act with this
       process's own rights. The 5 below leaves out the closing NULL. */
    char *fuse_argv[] = {argv[0], "-f", "-o", "allow_other,default_permissions", argv[2], NULL};
    return fuse_main(5, fuse_argv, &operations, NULL);
}
