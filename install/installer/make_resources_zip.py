#!/usr/bin/env python3
"""Writes the resources zip of a build: the agent program, the driver host
and the early-launch driver file under the package names of the host's
architecture, and every other member of the install-file table (artifacts,
texts) as the small stand-ins this build ships."""
import sys
import zipfile

ROWS = {
    "x64": {
        "64_Bit_Endpoint_Windows.exe": "endpoint",
        "64_Bit_Endpoint_Driver_Windows.sys": "driver",
        "64_Bit_TarnvikElam.sys": "elam",
    },
    "arm64": {
        "Arm64_Endpoint_Windows.exe": "endpoint",
        "Arm64_Endpoint_Driver_Windows.sys": "driver",
        "Arm64_TarnvikElam.sys": "elam",
    },
}
COMMON = [
    "SecurityProductInformation.ini", "endpointpe-v4-model", "endpointpe-v4-exceptionlist",
    "endpointpe-v4-blocklist", "production-ransomware-v1-windows",
    "diagnostic-ransomware-v1-windows", "global-exceptionlist-windows",
    "global-trustlist-windows-v1", "global-eventfilterlist-windows-v1", "global-configuration-v1",
    "tamper-protection-config-v1", "diagnostic-rules-windows-v1", "production-rules-windows-v1",
    "manifest-windows.json", "manifest-windows.sig", "production-malware-signature-v1-windows",
    "diagnostic-malware-signature-v1-windows", "diagnostic-endpointpe-v4-exceptionlist",
    "diagnostic-endpointpe-v4-blocklist", "diagnostic-endpointpe-v4-model",
    "tarnvik-brackwater.png", "ENDPOINT-LICENSE.txt", "NOTICE.txt",
]


def main():
    out, arch, endpoint, driver, elam = sys.argv[1:6]
    programs = {"endpoint": endpoint, "driver": driver, "elam": elam}
    with zipfile.ZipFile(out + ".tmp", "w", zipfile.ZIP_DEFLATED) as archive:
        for member, role in ROWS[arch].items():
            archive.write(programs[role], member)
        for member in COMMON:
            archive.writestr(member, "stand-in for " + member + "\n")
    import os
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main()
