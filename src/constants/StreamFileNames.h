#pragma once
// Files of a drag-and-drop stream: an index file, a data file and an error
// marker, each named by the stream and one extension, in the stream's folder.
#include <string>

inline const std::string kStreamDataFilePrefix = "qxc_filestream_data_";
inline const std::string kStreamIndexFilePrefix = "qxc_filestream_idx_";
inline const std::string kStreamIndexFileExt = "idx";
inline const std::string kStreamDataFileExt = "dat";
inline const std::string kStreamErrorFileExt = "stp";

struct StreamFilePaths {
    std::string index;
    std::string data;
    std::string error;
};

// folder + "/" + stream + "." + extension for the three files. An empty
// folder or stream name, or a stream name holding "/" or a NUL byte (which
// would name a file outside the folder), gives three empty paths.
StreamFilePaths MakeStreamFilePaths(const std::string& folder, const std::string& stream);
