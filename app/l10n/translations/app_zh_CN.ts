<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en">
<context>
    <name>AboutPage</name>
    <message>
        <source>About Drovel</source>
        <translation>关于 Drovel</translation>
    </message>
    <message>
        <source>Back</source>
        <translation>返回</translation>
    </message>
    <message>
        <source>Loading…</source>
        <translation>加载中…</translation>
    </message>
    <message>
        <source>Text copied to clipboard</source>
        <translation>文本已复制到剪贴板</translation>
    </message>
    <message>
        <source>v%1 available</source>
        <translation>新版本 v%1 可用</translation>
    </message>
</context>
<context>
    <name>ConnectCodeSheet</name>
    <message>
        <source>My Connect Code</source>
        <translation>我的连接码</translation>
    </message>
    <message>
        <source>Let others scan QR code or enter code</source>
        <translation>让对方扫描二维码或输入连接码</translation>
    </message>
    <message>
        <source>Copy connection link</source>
        <translation>复制连接链接</translation>
    </message>
    <message>
        <source>Connect to device</source>
        <translation>连接对方设备</translation>
    </message>
    <message>
        <source>Scan QR or paste link</source>
        <translation>扫描二维码或粘贴连接链接</translation>
    </message>
    <message>
        <source>Cannot add your own device</source>
        <translation>无法添加本设备</translation>
    </message>
</context>
<context>
    <name>DeviceCard</name>
    <message>
        <source>Unknown Device</source>
        <translation>未知设备</translation>
    </message>
    <message>
        <source>Trusted device offline. Please ensure Drovel is open or rescan to reconnect</source>
        <translation>信任设备已离线，请确认对方已打开 Drovel 或重新扫码连接</translation>
    </message>
    <message>
        <source>Connection lost</source>
        <translation>连接中断</translation>
    </message>
    <message>
        <source>Transfer Failed</source>
        <translation>传输失败</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>重试</translation>
    </message>
    <message>
        <source>Dismiss</source>
        <translation>忽略</translation>
    </message>
    <message>
        <source>View details</source>
        <translation>查看详情</translation>
    </message>
    <message>
        <source>Resume</source>
        <translation>恢复</translation>
    </message>
    <message>
        <source>Pause</source>
        <translation>暂停</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Select Files</source>
        <translation>选择文件</translation>
    </message>
    <message>
        <source>Send Text</source>
        <translation>发送文本</translation>
    </message>
    <message>
        <source>Remove trust</source>
        <translation>取消信任</translation>
    </message>
    <message>
        <source>Trust this device</source>
        <translation>信任此设备</translation>
    </message>
    <message>
        <source>Transferring</source>
        <translation>传输中</translation>
    </message>
    <message>
        <source>Receiving</source>
        <translation>接收中</translation>
    </message>
    <message>
        <source>Finalizing</source>
        <translation>收尾中</translation>
    </message>
    <message>
        <source>Verifying</source>
        <translation>校验中</translation>
    </message>
    <message>
        <source>Waiting for confirmation</source>
        <translation>等待确认</translation>
    </message>
    <message>
        <source>Waiting for peer confirmation</source>
        <translation>待对方确认</translation>
    </message>
    <message>
        <source>Scanning</source>
        <translation>扫描中</translation>
    </message>
    <message numerus="yes">
        <source>%n file(s)</source>
        <translation>
            <numerusform>%n 个文件</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n folder(s)</source>
        <translation>
            <numerusform>%n 个文件夹</numerusform>
        </translation>
    </message>
    <message>
        <source>%1 discovered</source>
        <translation>已发现 %1</translation>
    </message>
    <message>
        <source>The current batch is finished. Preparing the next batch of files now. Short pauses are expected.</source>
        <translation>当前批次已发送完成，正在整理下一批文件，短暂停顿属正常。</translation>
    </message>
    <message>
        <source>Still scanning remaining files. Current discovered total: %1.</source>
        <translation>仍在扫描剩余文件，当前已发现总量：%1。</translation>
    </message>
    <message>
        <source>Many small files are being transferred. This usually runs slower than a few large files.</source>
        <translation>当前包含大量小文件，这类传输通常会比少量大文件更慢。</translation>
    </message>
    <message>
        <source>Current throughput is low. Move closer to the router, prefer 5 GHz/6 GHz, keep both devices on the same router/band, and pause other downloads or streaming if possible.</source>
        <translation>当前吞吐较低。建议靠近路由器、优先使用 5GHz/6GHz、让两台设备尽量处于同一路由器/同一频段，并暂停其他下载或视频播放。</translation>
    </message>
    <message>
        <source>Peer declined the transfer</source>
        <translation>对方拒绝了传输</translation>
    </message>
    <message>
        <source>Peer didn&apos;t confirm within 60 seconds</source>
        <translation>对方 60 秒内未确认</translation>
    </message>
</context>
<context>
    <name>DeviceNameSheet</name>
    <message>
        <source>Device Name</source>
        <translation>设备名称</translation>
    </message>
    <message>
        <source>Leave empty to use the system device name.</source>
        <translation>留空则使用系统设备名</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
</context>
<context>
    <name>DevicesPage</name>
    <message>
        <source>Connect Code</source>
        <translation>连接码</translation>
    </message>
    <message>
        <source>Network Status</source>
        <translation>网络状态</translation>
    </message>
    <message>
        <source>Refresh</source>
        <translation>刷新</translation>
    </message>
    <message>
        <source>Select</source>
        <translation>多选</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Delete</source>
        <translation>删除</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>发送</translation>
    </message>
    <message>
        <source>No nearby devices found</source>
        <translation>暂未发现附近设备</translation>
    </message>
    <message>
        <source>Make sure devices are on the same LAN with Drovel running</source>
        <translation>确保设备在同一局域网并已启动 Drovel</translation>
    </message>
    <message>
        <source>Connect by code</source>
        <translation>使用连接码连接</translation>
    </message>
    <message>
        <source>Don&apos;t have it yet?</source>
        <translation>对方还没装?</translation>
    </message>
    <message>
        <source>Starting background service</source>
        <translation>正在启动后台服务</translation>
    </message>
    <message>
        <source>The app is preparing local transfer services.</source>
        <translation>应用正在准备本地传输服务。</translation>
    </message>
    <message>
        <source>Service Not Connected</source>
        <translation>服务未连接</translation>
    </message>
    <message>
        <source>Please start core daemon</source>
        <translation>请启动 core daemon</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>重试</translation>
    </message>
    <message>
        <source>Auto-reconnecting (%1/%2)…</source>
        <translation>自动重连中 (%1/%2)…</translation>
    </message>
    <message>
        <source>Auto-reconnect failed, tap to restart manually</source>
        <translation>多次自动重连失败，请手动重启</translation>
    </message>
    <message>
        <source>Local service disconnected, reconnecting…</source>
        <translation>本机服务断开，正在自动重连…</translation>
    </message>
    <message>
        <source>Restarting…</source>
        <translation>重启中…</translation>
    </message>
    <message>
        <source>Restart now</source>
        <translation>立即重启</translation>
    </message>
    <message>
        <source>%1 selected</source>
        <translation>已选 %1 台</translation>
    </message>
    <message>
        <source>Nearby Devices (%1)</source>
        <translation>附近设备 (%1)</translation>
    </message>
    <message>
        <source>Daemon slow to respond, retrying…</source>
        <translation>服务响应变慢，正在重试…</translation>
    </message>
    <message>
        <source>Cannot connect to backend service</source>
        <translation>无法连接到后台服务</translation>
    </message>
    <message>
        <source>Device connected and added to trusted list</source>
        <translation>设备已连接并加入信任列表</translation>
    </message>
    <message>
        <source>No device matched this code. Make sure the other device has Drovel open and both devices are on the same network.</source>
        <translation>没有找到这个连接码对应的设备，请确认对方已打开 Drovel，且两台设备在同一网络。</translation>
    </message>
    <message>
        <source>Looking for the other device…</source>
        <translation>正在查找对方设备…</translation>
    </message>
    <message>
        <source>Delete selected devices</source>
        <translation>删除选中的设备</translation>
    </message>
    <message numerus="yes">
        <source>%n selected device(s) will be removed from the list and untrusted. They&apos;ll reappear next time they&apos;re rediscovered.</source>
        <translation>
            <numerusform>将从设备列表中移除选中的 %n 台设备，并解除信任。它们会在下次被发现时重新出现。</numerusform>
        </translation>
    </message>
    <message>
        <source>Deleted %1</source>
        <translation>已删除 %1 台</translation>
    </message>
    <message>
        <source>Drop files here to send</source>
        <translation>拖放文件到这里发送</translation>
    </message>
</context>
<context>
    <name>DropTargetSheet</name>
    <message>
        <source>Select multiple devices to send at once</source>
        <translation>可选择多台设备同时发送</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message numerus="yes">
        <source>Send %n file(s)</source>
        <translation>
            <numerusform>发送 %n 个文件</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Send to %n device(s)</source>
        <translation>
            <numerusform>发送到 %n 台设备</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>DiagnosticsPage</name>
    <message>
        <source>Network Status</source>
        <translation>网络状态</translation>
    </message>
    <message>
        <source>Back</source>
        <translation>返回</translation>
    </message>
    <message>
        <source>Refresh</source>
        <translation>刷新</translation>
    </message>
    <message>
        <source>Cannot connect to backend service</source>
        <translation>无法连接到后台服务</translation>
    </message>
    <message>
        <source>Please confirm daemon is running</source>
        <translation>请确认 daemon 已启动</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>重试</translation>
    </message>
    <message>
        <source>Network Score</source>
        <translation>网络评分</translation>
    </message>
    <message>
        <source>Copy</source>
        <translation>复制</translation>
    </message>
    <message>
        <source>Discovery Channels</source>
        <translation>设备发现通道</translation>
    </message>
    <message>
        <source>Service Status</source>
        <translation>服务状态</translation>
    </message>
    <message>
        <source>Troubleshooting Tips</source>
        <translation>排查建议</translation>
    </message>
    <message>
        <source>Copied</source>
        <translation>已复制</translation>
    </message>
    <message>
        <source>Transfer port failed to listen — it may be in use or blocked by a firewall.</source>
        <translation>传输端口监听失败，可能被占用或被防火墙阻止。</translation>
    </message>
    <message>
        <source>A possible VPN network interface was detected, so nearby devices may not all appear.</source>
        <translation>检测到可能的 VPN 网络接口，附近设备可能无法全部显示。</translation>
    </message>
    <message>
        <source>Carrier-grade NAT is detected, so nearby devices may not all appear.</source>
        <translation>检测到运营商内网，附近设备可能无法全部显示。</translation>
    </message>
    <message>
        <source>Both UDP broadcast and multicast are blocked — no devices can be discovered.</source>
        <translation>UDP 广播与组播均被拦截，无法发现任何设备。</translation>
    </message>
    <message>
        <source>UDP broadcast is blocked — usually a firewall or AP isolation issue.</source>
        <translation>UDP 广播被拦截，通常是防火墙限制或热点隔离。</translation>
    </message>
    <message>
        <source>UDP multicast is blocked, common on corporate / routed networks; broadcast still works.</source>
        <translation>UDP 组播被拦截，跨子网 / 企业网常见，广播仍在工作。</translation>
    </message>
    <message>
        <source>Network OK</source>
        <translation>网络正常</translation>
    </message>
    <message>
        <source>All discovery channels working, can find nearby devices</source>
        <translation>所有发现通道工作正常，可以发现附近设备</translation>
    </message>
    <message>
        <source>Local discovery self-check failed — the discovery service may not be running.</source>
        <translation>本机发现自检失败，discovery 服务可能未启动。</translation>
    </message>
    <message>
        <source>Current network may limit nearby discovery</source>
        <translation>当前网络可能限制局域网设备发现</translation>
    </message>
    <message>
        <source>VPN suspected -10</source>
        <translation>疑似 VPN -10</translation>
    </message>
    <message>
        <source>Firewall blocking -15</source>
        <translation>防火墙阻拦 -15</translation>
    </message>
    <message>
        <source>All channels blocked -20</source>
        <translation>通道全部拦截 -20</translation>
    </message>
    <message>
        <source>Self-test failed -10</source>
        <translation>本机自检失败 -10</translation>
    </message>
    <message>
        <source>Current IP</source>
        <translation>当前 IP</translation>
    </message>
    <message>
        <source>Not detected</source>
        <translation>未检测到</translation>
    </message>
    <message>
        <source>IPv6 support</source>
        <translation>IPv6 支持</translation>
    </message>
    <message>
        <source>Not enabled</source>
        <translation>未启用</translation>
    </message>
    <message>
        <source>Possible VPN</source>
        <translation>可能存在 VPN</translation>
    </message>
    <message>
        <source>Carrier-grade NAT (CGNAT)</source>
        <translation>运营商内网 (CGNAT)</translation>
    </message>
    <message>
        <source>Normal LAN</source>
        <translation>普通局域网</translation>
    </message>
    <message>
        <source>Network Environment</source>
        <translation>网络环境</translation>
    </message>
    <message>
        <source>Wi-Fi SSID</source>
        <translation>Wi‑Fi 名称</translation>
    </message>
    <message>
        <source>Gateway</source>
        <translation>默认网关</translation>
    </message>
    <message>
        <source>Subnet</source>
        <translation>子网掩码</translation>
    </message>
    <message>
        <source>Network Segment</source>
        <translation>网段</translation>
    </message>
    <message>
        <source>Network Type</source>
        <translation>网络类型</translation>
    </message>
    <message>
        <source>Carrier-grade NAT was detected and may affect device discovery.</source>
        <translation>检测到运营商内网，可能影响设备发现。</translation>
    </message>
    <message>
        <source>No carrier-grade NAT was detected.</source>
        <translation>未检测到运营商内网。</translation>
    </message>
    <message>
        <source>A possible VPN network interface was detected. VPN may affect device discovery.</source>
        <translation>检测到可能的 VPN 网络接口，VPN 可能会影响设备发现。</translation>
    </message>
    <message>
        <source>Matched interfaces/services</source>
        <translation>命中接口/服务</translation>
    </message>
    <message>
        <source>Detection basis</source>
        <translation>判定依据</translation>
    </message>
    <message>
        <source>No VPN likely to affect discovery was detected.</source>
        <translation>未检测到会影响发现的 VPN。</translation>
    </message>
    <message>
        <source>Nearby devices may not all appear, but code or QR connection usually still works.</source>
        <translation>附近设备可能无法全部显示，但通常仍可用连接码或二维码继续连接。</translation>
    </message>
    <message>
        <source> (other channels available, but some edge cases may still fail)</source>
        <translation>（有其他通道兜底，但不排除某些场景仍受影响）</translation>
    </message>
    <message>
        <source>LAN Multicast</source>
        <translation>局域网组播</translation>
    </message>
    <message>
        <source>LAN multicast listener is bound successfully.</source>
        <translation>已成功绑定局域网组播监听。</translation>
    </message>
    <message>
        <source>LAN Broadcast</source>
        <translation>局域网广播</translation>
    </message>
    <message>
        <source>LAN broadcast listener is bound successfully.</source>
        <translation>已成功绑定局域网广播监听。</translation>
    </message>
    <message>
        <source>Device Discovery Test</source>
        <translation>设备发现自检</translation>
    </message>
    <message>
        <source>Device discovery mechanism is running</source>
        <translation>设备发现机制运行中</translation>
    </message>
    <message>
        <source>Device discovery has not received a valid response yet</source>
        <translation>设备发现机制暂未收到有效响应</translation>
    </message>
    <message>
        <source>Discovery Port LAN Access</source>
        <translation>设备发现端口局域网访问</translation>
    </message>
    <message>
        <source>The discovery port is reachable on LAN (53318).</source>
        <translation>局域网可访问设备发现端口（53318）。</translation>
    </message>
    <message>
        <source>The discovery port works on localhost but LAN access is limited (53318).</source>
        <translation>设备发现端口在本机可访问，但局域网访问受限（53318）。</translation>
    </message>
    <message>
        <source>Local Service</source>
        <translation>本地服务</translation>
    </message>
    <message>
        <source>Local service is running.</source>
        <translation>本地服务运行中。</translation>
    </message>
    <message>
        <source>File Transfer Service</source>
        <translation>文件传输服务</translation>
    </message>
    <message>
        <source>File transfer port is listening.</source>
        <translation>文件传输端口已监听。</translation>
    </message>
    <message>
        <source>Transfer Port LAN Access</source>
        <translation>文件传输端口局域网访问</translation>
    </message>
    <message>
        <source>The file transfer port is reachable on LAN (53317).</source>
        <translation>局域网可访问文件传输端口（53317）。</translation>
    </message>
    <message>
        <source>The file transfer port works on localhost but LAN access is limited (53317).</source>
        <translation>文件传输端口在本机可访问，但局域网访问受限（53317）。</translation>
    </message>
    <message>
        <source>System Firewall</source>
        <translation>系统防火墙</translation>
    </message>
    <message>
        <source>System firewall is enabled and may affect device discovery or incoming transfers. If Drovel cannot be discovered or cannot receive files, allow Drovel through the system firewall.</source>
        <translation>系统防火墙已开启，可能影响设备发现或文件接收。如果 Drovel 无法被发现或无法接收文件，请在系统防火墙中允许 Drovel。</translation>
    </message>
    <message>
        <source>Make sure both devices are on the same Wi‑Fi.

Both devices need to connect to the same Wi‑Fi or the same phone hotspot.

For example:
• Both devices use the home Wi‑Fi
• Or both devices use the same phone hotspot

Note:
Some school, office, or public Wi‑Fi networks may still isolate devices even under the same network name. In that case, devices may not appear, or they may appear but fail to connect.

If that happens, try:
• Connecting both devices to the same phone hotspot
• Checking whether AP isolation / device isolation is enabled on a home router</source>
        <translation>请确认两台设备在同一个网络。

例如：
• 两台设备都连接家庭 Wi‑Fi
• 或都连接同一个手机热点

设备之间通过局域网直接通信，不需要互联网连接。
例如使用手机热点时，即使没有移动数据，也可以正常传输文件。

注意：
一些学校、公司或公共网络可能会限制设备之间互相访问，即使连接同一个 Wi‑Fi，也可能出现：
• 找不到设备
• 能看到设备但无法连接

如果在相同 Wi‑Fi 下遇到这种情况，可以尝试：
• 使用同一个手机热点连接两台设备
• 如果是家庭路由器，可以检查是否开启了设备隔离（AP 隔离）</translation>
    </message>
    <message>
        <source>If devices still cannot connect or receive files, allow Drovel through the system firewall.</source>
        <translation>如果仍然连不上或收不到文件，请在系统防火墙里允许 Drovel。</translation>
    </message>
    <message>
        <source>VPN may affect device discovery.

Common cases include:
• Corporate VPN
• Clash / Shadowrocket
• Tailscale / WireGuard
• Auto-connected enterprise VPN

VPN can change the network path and make devices harder to discover.

Recommendation:
If VPN is enabled, turn it off temporarily and try again.</source>
        <translation>VPN 可能影响设备发现。

VPN 可能会改变网络连接方式，使设备无法被发现。

常见情况包括：
• 公司 VPN
• Clash / Shadowrocket
• Tailscale / WireGuard
• 电脑在连接公司网络或使用公司电脑时，可能会自动建立 VPN 连接

建议：
如果开启了 VPN，请先关闭 VPN 再试。</translation>
    </message>
    <message>
        <source>No discovery packets received yet</source>
        <translation>尚未收到发现数据包</translation>
    </message>
    <message>
        <source>Discovered just now</source>
        <translation>刚刚发现</translation>
    </message>
    <message>
        <source>Last seen %1s ago</source>
        <translation>%1 秒前发现</translation>
    </message>
    <message>
        <source>Last seen %1 min ago</source>
        <translation>%1 分钟前发现</translation>
    </message>
    <message>
        <source>Last seen %1 h ago</source>
        <translation>%1 小时前发现</translation>
    </message>
</context>
<context>
    <name>FileProgressSheet</name>
    <message numerus="yes">
        <source>%n file(s)</source>
        <translation>
            <numerusform>%n 个文件</numerusform>
        </translation>
    </message>
    <message>
        <source>Completed</source>
        <translation>已完成</translation>
    </message>
    <message>
        <source>Transfer Failed</source>
        <translation>传输失败</translation>
    </message>
    <message>
        <source>Receiving</source>
        <translation>接收中</translation>
    </message>
    <message>
        <source>Transferring</source>
        <translation>传输中</translation>
    </message>
    <message>
        <source>Open</source>
        <translation>打开</translation>
    </message>
    <message>
        <source>Extract Archive</source>
        <translation>解压</translation>
    </message>
    <message>
        <source>Open Folder</source>
        <translation>打开所在位置</translation>
    </message>
    <message>
        <source>Extract failed</source>
        <translation>解压失败</translation>
    </message>
    <message numerus="yes">
        <source>Extracted %n file(s)</source>
        <translation>
            <numerusform>已解压 %n 个文件</numerusform>
        </translation>
    </message>
    <message>
        <source>Password Required</source>
        <translation>需要密码</translation>
    </message>
    <message>
        <source>Enter archive password</source>
        <translation>请输入压缩包密码</translation>
    </message>
</context>
<context>
    <name>FolderPage</name>
    <message>
        <source>The file may have been moved or deleted in the system.</source>
        <translation>文件可能已在系统中被移动或删除。</translation>
    </message>
    <message>
        <source>Completed and failed transfers will appear here.</source>
        <translation>已完成和失败的传输会显示在这里。</translation>
    </message>
    <message>
        <source>Folder</source>
        <translation>文件夹</translation>
    </message>
    <message>
        <source>Open Folder</source>
        <translation>打开所在位置</translation>
    </message>
</context>
<context>
    <name>PreviewPage</name>
    <message>
        <source>Open Folder</source>
        <translation>打开所在位置</translation>
    </message>
    <message>
        <source>You can save this image to Photos or open its location.</source>
        <translation>可将此图片保存到相册，或打开其所在位置。</translation>
    </message>
    <message>
        <source>You can save this video to Photos or open its location.</source>
        <translation>可将此视频保存到相册，或打开其所在位置。</translation>
    </message>
    <message>
        <source>You can save this Live Photo to Photos or open its location.</source>
        <translation>可将此动态照片保存到相册，或打开其所在位置。</translation>
    </message>
</context>
<context>
    <name>HistoryActions</name>
    <message>
        <source>Open</source>
        <translation>打开</translation>
    </message>
    <message>
        <source>Open Folder</source>
        <translation>打开所在位置</translation>
    </message>
    <message>
        <source>Extract Archive</source>
        <translation>解压</translation>
    </message>
    <message>
        <source>Delete result</source>
        <translation>删除此结果</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Delete record only.</source>
        <translation>仅删除记录。</translation>
    </message>
    <message>
        <source>The file may have been moved or deleted in the system.</source>
        <translation>文件可能已在系统中被移动或删除。</translation>
    </message>
    <message>
        <source>Load failed</source>
        <translation>加载失败</translation>
    </message>
    <message>
        <source>Also delete local files</source>
        <translation>同时删除本地文件</translation>
    </message>
    <message>
        <source>Sent</source>
        <translation>已发送</translation>
    </message>
    <message>
        <source>File List</source>
        <translation>文件列表</translation>
    </message>
    <message>
        <source>Clear History</source>
        <translation>清除历史记录</translation>
    </message>
    <message>
        <source>Clear %1 history?</source>
        <translation>确认清除%1历史记录？</translation>
    </message>
    <message>
        <source>Received</source>
        <translation>已接收</translation>
    </message>
    <message>
        <source>Local files will also be deleted permanently.</source>
        <translation>会同时删除本地文件，且无法撤销。</translation>
    </message>
    <message>
        <source>Only local files linked to this history item will be removed. Anything already saved in Photos will not be deleted.</source>
        <translation>仅删除这条历史关联的本地文件，不会删除系统“照片”里的内容。</translation>
    </message>
</context>
<context>
    <name>HistoryCard</name>
    <message>
        <source>%1 and %2 more</source>
        <comment>title of several items: %1 the first name, %2 the number of the others, %3 the number of all</comment>
        <translation>%1 等 %3 个文件</translation>
    </message>
    <message>
        <source>%1 (%2)</source>
        <comment>kinds of several items: %1 the kinds, %2 the count</comment>
        <translation>%1 · 共 %2 项</translation>
    </message>
    <message numerus="yes">
        <source>%n items</source>
        <translation>
            <numerusform>%n 项</numerusform>
        </translation>
    </message>
    <message>
        <source>Completed</source>
        <translation>已完成</translation>
    </message>
    <message>
        <source>Transfer Failed</source>
        <translation>传输失败</translation>
    </message>
    <message>
        <source>Cancelled</source>
        <translation>已取消</translation>
    </message>
    <message>
        <source>Yesterday</source>
        <translation>昨天</translation>
    </message>
    <message numerus="yes">
        <source>%n days ago</source>
        <translation>
            <numerusform>%n天前</numerusform>
        </translation>
    </message>
    <message>
        <source>Last Week</source>
        <translation>上周</translation>
    </message>
    <message numerus="yes">
        <source>%n weeks ago</source>
        <translation>
            <numerusform>%n周前</numerusform>
        </translation>
    </message>
    <message>
        <source>Last Month</source>
        <translation>上个月</translation>
    </message>
    <message>
        <source>M/d/yyyy</source>
        <comment>short date format (QDate::toString)</comment>
        <translation>yyyy/M/d</translation>
    </message>
</context>
<context>
    <name>HistoryPage</name>
    <message>
        <source>History</source>
        <translation>历史记录</translation>
    </message>
    <message>
        <source>Clear History</source>
        <translation>清除历史记录</translation>
    </message>
    <message>
        <source>Received</source>
        <translation>已接收</translation>
    </message>
    <message>
        <source>Sent</source>
        <translation>已发送</translation>
    </message>
    <message>
        <source>No transfer records</source>
        <translation>暂无传输记录</translation>
    </message>
    <message>
        <source>Completed and failed transfers will appear here.</source>
        <translation>已完成和失败的传输会显示在这里。</translation>
    </message>
</context>
<context>
    <name>LivePhotoMergeDialog</name>
    <message>
        <source>Same-name photo + video detected</source>
        <translation>检测到同名图片+视频</translation>
    </message>
    <message>
        <source>Checked pairs will be sent as Live Photos; unchecked are sent as separate files</source>
        <translation>勾选的将合并为 Live 图发送，未勾选保持分开</translation>
    </message>
    <message>
        <source>Select all</source>
        <translation>全选</translation>
    </message>
    <message>
        <source>Clear all</source>
        <translation>全不选</translation>
    </message>
    <message>
        <source>Details</source>
        <translation>详情</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
</context>
<context>
    <name>LivePhotoInlinePreviewPage</name>
    <message>
        <source>Load failed</source>
        <translation>加载失败</translation>
    </message>
</context>
<context>
    <name>MainShell</name>
    <message>
        <source>Devices</source>
        <translation>设备</translation>
    </message>
    <message>
        <source>History</source>
        <translation>历史记录</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>设置</translation>
    </message>
</context>
<context>
    <name>RestartingSwitchTile</name>
    <message>
        <source>The service is restarting in the background. The device list will recover shortly.</source>
        <translation>服务正在平滑重启，设备列表会很快恢复。</translation>
    </message>
    <message>
        <source>Applying settings</source>
        <translation>正在应用设置</translation>
    </message>
</context>
<context>
    <name>PairDetailsDialog</name>
    <message>
        <source>Image</source>
        <translation>图片</translation>
    </message>
    <message>
        <source>Video</source>
        <translation>视频</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
</context>
<context>
    <name>PickFilesDialog</name>
    <message>
        <source>Images</source>
        <translation>图片</translation>
    </message>
</context>
<context>
    <name>PreparingSheet</name>
    <message>
        <source>Preparing files</source>
        <translation>正在准备文件</translation>
    </message>
    <message>
        <source>Large files, cloud files, and dynamic photos may take a moment before transfer progress appears.</source>
        <translation>大文件、云端文件和动态照片在真正开始传输前，可能会先准备一会儿。</translation>
    </message>
</context>
<context>
    <name>SelfCard</name>
    <message>
        <source>Network Updated</source>
        <translation>网络已更新</translation>
    </message>
    <message>
        <source>Local address and discovery channel have been refreshed.</source>
        <translation>本机地址和发现通道已刷新。</translation>
    </message>
</context>
<context>
    <name>SendActionSheet</name>
    <message>
        <source>Send Files</source>
        <translation>发送文件</translation>
    </message>
    <message>
        <source>Send Folder</source>
        <translation>发送文件夹</translation>
    </message>
    <message>
        <source>Send Text</source>
        <translation>发送文本</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
</context>
<context>
    <name>SendFlows</name>
    <message>
        <source>Sending…</source>
        <translation>开始发送</translation>
    </message>
    <message>
        <source>Trust this device</source>
        <translation>信任此设备</translation>
    </message>
    <message>
        <source>Send failed</source>
        <translation>发送失败</translation>
    </message>
    <message>
        <source>Send Text</source>
        <translation>发送文本</translation>
    </message>
    <message>
        <source>Enter text to send...</source>
        <translation>输入要发送的文本...</translation>
    </message>
    <message>
        <source>Text sent</source>
        <translation>文本已发送</translation>
    </message>
    <message>
        <source>Files no longer exist on this device</source>
        <translation>文件已不存在</translation>
    </message>
    <message>
        <source>Device is offline, try again when it reconnects</source>
        <translation>设备离线，请等待重新连接后重试</translation>
    </message>
    <message>
        <source>Reconnecting to %1…</source>
        <translation>正在重新连接 %1…</translation>
    </message>
    <message>
        <source>No nearby devices found</source>
        <translation>暂未发现附近设备</translation>
    </message>
    <message>
        <source>Sent to %1, %2 failed</source>
        <translation>已发送 %1 台，失败 %2 台</translation>
    </message>
</context>
<context>
    <name>SendReviewDialog</name>
    <message>
        <source>Review Files Before Sending</source>
        <translation>发送前确认文件</translation>
    </message>
    <message>
        <source>Remove file</source>
        <translation>移除此文件</translation>
    </message>
    <message>
        <source>No files selected</source>
        <translation>未选择文件</translation>
    </message>
    <message>
        <source>Add Files</source>
        <translation>继续添加</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>发送</translation>
    </message>
    <message>
        <source>Send to %1</source>
        <translation>发送到 %1</translation>
    </message>
    <message>
        <source>%1 selected</source>
        <translation>已选 %1 项</translation>
    </message>
    <message>
        <source>%1 selected • %2</source>
        <translation>已选 %1 项 • %2</translation>
    </message>
</context>
<context>
    <name>SettingsPage</name>
    <message>
        <source>Settings</source>
        <translation>设置</translation>
    </message>
    <message>
        <source>Device</source>
        <translation>设备</translation>
    </message>
    <message>
        <source>Service Not Connected</source>
        <translation>服务未连接</translation>
    </message>
    <message>
        <source>Please start core daemon</source>
        <translation>请启动 core daemon</translation>
    </message>
    <message>
        <source>Device Name</source>
        <translation>设备名称</translation>
    </message>
    <message>
        <source>Device ID</source>
        <translation>设备 ID</translation>
    </message>
    <message>
        <source>Connect Code</source>
        <translation>连接码</translation>
    </message>
    <message>
        <source>Transfer</source>
        <translation>传输</translation>
    </message>
    <message>
        <source>Download Directory</source>
        <translation>下载目录</translation>
    </message>
    <message>
        <source>File Conflict Strategy</source>
        <translation>文件冲突策略</translation>
    </message>
    <message>
        <source>Confirm Before Receiving</source>
        <translation>接收前确认</translation>
    </message>
    <message>
        <source>Security</source>
        <translation>安全</translation>
    </message>
    <message>
        <source>TLS Encryption</source>
        <translation>TLS 加密</translation>
    </message>
    <message>
        <source>Enabled (E2E TLS 1.3)</source>
        <translation>已启用（端到端 TLS 1.3）</translation>
    </message>
    <message>
        <source>Integrity Check</source>
        <translation>完整性校验</translation>
    </message>
    <message>
        <source>Appearance</source>
        <translation>外观</translation>
    </message>
    <message>
        <source>Theme</source>
        <translation>主题</translation>
    </message>
    <message>
        <source>Language</source>
        <translation>语言</translation>
    </message>
    <message>
        <source>Advanced</source>
        <translation>高级</translation>
    </message>
    <message>
        <source>Network Diagnostics</source>
        <translation>网络诊断</translation>
    </message>
    <message>
        <source>Check for Updates</source>
        <translation>检查更新</translation>
    </message>
    <message>
        <source>Invite a friend</source>
        <translation>邀请好友下载</translation>
    </message>
    <message>
        <source>About Drovel</source>
        <translation>关于 Drovel</translation>
    </message>
    <message>
        <source>Ask Every Time</source>
        <translation>收到时询问</translation>
    </message>
    <message>
        <source>No Confirmation</source>
        <translation>无需确认</translation>
    </message>
    <message>
        <source>Enabled (SHA-256 end-to-end verify)</source>
        <translation>已启用（端到端 SHA-256 校验）</translation>
    </message>
    <message>
        <source>Disabled (skip pre-hash and end verify)</source>
        <translation>已关闭（跳过预哈希和末端校验）</translation>
    </message>
    <message>
        <source>May reduce transfer speed, especially for large files or many files.</source>
        <translation>开启后可能影响传输速度，尤其是大文件或大量文件。</translation>
    </message>
    <message>
        <source>Copy connection link</source>
        <translation>复制连接链接</translation>
    </message>
    <message>
        <source>Select download directory</source>
        <translation>选择下载目录</translation>
    </message>
    <message>
        <source>Auto Rename</source>
        <translation>自动重命名</translation>
    </message>
    <message>
        <source>Overwrite</source>
        <translation>覆盖</translation>
    </message>
    <message>
        <source>Skip</source>
        <translation>跳过</translation>
    </message>
    <message>
        <source>Dark</source>
        <translation>深色</translation>
    </message>
    <message>
        <source>Light</source>
        <translation>浅色</translation>
    </message>
    <message>
        <source>Follow System</source>
        <translation>跟随系统</translation>
    </message>
    <message>
        <source>Check failed, please try again later</source>
        <translation>检查失败，请稍后重试</translation>
    </message>
    <message>
        <source>New version v%1 available</source>
        <translation>有新版本 v%1 可用</translation>
    </message>
    <message>
        <source>Up to date</source>
        <translation>已是最新版本</translation>
    </message>
    <message>
        <source>Current Version</source>
        <translation>当前版本</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>前往下载</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
</context>
<context>
    <name>ShareSheet</name>
    <message>
        <source>Invite peer to download Drovel</source>
        <translation>让对方下载 Drovel</translation>
    </message>
    <message>
        <source>Scan or copy the link. The website auto-detects their OS and shows the matching download.</source>
        <translation>扫码或复制链接发给好友,网页会自动识别 TA 的系统推送对应版本</translation>
    </message>
    <message>
        <source>Copy link</source>
        <translation>复制链接</translation>
    </message>
    <message>
        <source>Share</source>
        <translation>分享</translation>
    </message>
    <message>
        <source>Drovel — cross-platform LAN file transfer. No cloud, no account.</source>
        <translation>Drovel — 跨平台局域网传文件,无需云端、无需账号</translation>
    </message>
    <message>
        <source>Copied</source>
        <translation>已复制</translation>
    </message>
</context>
<context>
    <name>ShellReactions</name>
    <message>
        <source>Incoming Transfer</source>
        <translation>收到传输请求</translation>
    </message>
    <message>
        <source>Trust this device</source>
        <translation>信任此设备</translation>
    </message>
    <message>
        <source>Accept</source>
        <translation>接受</translation>
    </message>
    <message>
        <source>Decline</source>
        <translation>拒绝</translation>
    </message>
    <message>
        <source>Device Identity Changed</source>
        <translation>设备身份已变化</translation>
    </message>
    <message>
        <source>%1 may have been reinstalled or changed certificates. Confirm to reset the pinned fingerprint.</source>
        <translation>%1 可能已重装或更换证书，确认后将重置加密指纹。</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Confirm</source>
        <translation>确认</translation>
    </message>
    <message>
        <source>Received Text</source>
        <translation>收到文本</translation>
    </message>
    <message>
        <source>Text copied to clipboard</source>
        <translation>文本已复制到剪贴板</translation>
    </message>
    <message>
        <source>Copy All</source>
        <translation>复制全部</translation>
    </message>
    <message>
        <source>Open Link</source>
        <translation>打开链接</translation>
    </message>
    <message>
        <source>This transfer request has expired</source>
        <translation>该传输请求已过期</translation>
    </message>
    <message>
        <source>Old trust cleared. Send again to establish trust.</source>
        <translation>已清除旧信任，请重新发送以建立新信任。</translation>
    </message>
    <message>
        <source>View details</source>
        <translation>查看详情</translation>
    </message>
    <message>
        <source>Received</source>
        <translation>接收成功</translation>
    </message>
    <message>
        <source>Sent</source>
        <translation>发送成功</translation>
    </message>
    <message>
        <source>Receive failed</source>
        <translation>接收失败</translation>
    </message>
    <message>
        <source>Send failed</source>
        <translation>发送失败</translation>
    </message>
</context>
<context>
    <name>UpdateCheckingDialog</name>
    <message>
        <source>Checking…</source>
        <translation>检查中…</translation>
    </message>
</context>
<context>
    <name>UnfinishedTasks</name>
    <message>
        <source>Transfer Failed</source>
        <translation>传输失败</translation>
    </message>
    <message>
        <source>Waiting for peer</source>
        <translation>等对方上线</translation>
    </message>
    <message>
        <source>Continue</source>
        <translation>继续</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Unfinished (%1)</source>
        <translation>未完成 (%1)</translation>
    </message>
</context>
</TS>
