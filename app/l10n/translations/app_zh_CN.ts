<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en">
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
    <message>
        <source>Send %1 files</source>
        <translation>发送 %1 个文件</translation>
    </message>
    <message>
        <source>Send to %1 devices</source>
        <translation>发送到 %1 台设备</translation>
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
</context>
<context>
    <name>ShellReactions</name>
    <message>
        <source>Incoming Transfer</source>
        <translation>收到传输请求</translation>
    </message>
    <message>
        <source>%1 files</source>
        <translation>%1 个文件</translation>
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
    <name>TransfersPage</name>
    <message>
        <source>History</source>
        <translation>历史记录</translation>
    </message>
</context>
<context>
    <name>UnfinishedTasks</name>
    <message>
        <source>%1 files</source>
        <translation>%1 个文件</translation>
    </message>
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
