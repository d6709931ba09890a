// Name, vendor and version that the filter and the daemon give the host.
#ifndef ZU_VERSION_H
#define ZU_VERSION_H

#define ZU_FILTER_NAME   "dorvel"
#define ZU_FILTER_VENDOR "ZUV"
#define ZU_VERSION_TEXT  "10.0.0.01.01-1OEM.650.0.0.4598673"
#define ZU_FILTER_CLASS  "replication"

#endif
