// Exported interface of the USB sharing library. The functions arrive with
// the library's own work; this file keeps the target buildable meanwhile.
