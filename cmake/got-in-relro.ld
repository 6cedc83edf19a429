/* The GOT before the end of the part that is made read-only at start, as
   most linkers place it, for a linker that puts it after .data. Added to
   the linker's own script (INSERT), not in its place. */
SECTIONS
{
    .got : { *(.got.plt) *(.igot.plt) *(.got) *(.igot) }
}
INSERT AFTER .dynamic;
