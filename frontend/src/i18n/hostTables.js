// The fixed tables that translate the host's Chinese messages into English and Russian.
// Keys are the host's texts exactly as it sends them; values are [English, Russian].
// hostMessages.js holds the rules that use them.

// Status words of adapters and connections.
export const statusWords = {
  "已禁用": ["Disabled", "Отключён"],
  "设备不可用": ["Unavailable", "Недоступен"],
  "未连接": ["Disconnected", "Нет подключения"],
  "已连接": ["Connected", "Подключён"],
  "已启用": ["Enabled", "Включён"],
  "底层链路未连接": ["Underlying link is down", "Нижележащий канал отключён"],
  "等待连接": ["Waiting for a connection", "Ожидание подключения"],
  "测试中": ["Testing", "Тестирование"],
  "未运行": ["Inactive", "Неактивен"],
  "状态未知": ["Unknown status", "Состояние неизвестно"],
  "连接中": ["Connecting", "Подключение"],
  "正在断开": ["Disconnecting", "Отключение"],
};

// Adapter kinds, as the adapter list labels them.
export const adapterKinds = {
  "有线物理网卡": ["Wired Ethernet adapter", "Проводной адаптер Ethernet"],
  "无线网卡": ["Wireless adapter", "Беспроводной адаптер"],
  "蓝牙": ["Bluetooth", "Bluetooth"],
  "回环接口": ["Loopback interface", "Интерфейс обратной петли"],
  "隧道接口": ["Tunnel interface", "Туннельный интерфейс"],
  "PPP 接口": ["PPP interface", "Интерфейс PPP"],
  "移动宽带": ["Mobile broadband", "Мобильный широкополосный доступ"],
  "以太网": ["Ethernet", "Ethernet"],
  "其他适配器": ["Other adapter", "Другой адаптер"],
  "虚拟网卡": ["Virtual adapter", "Виртуальный адаптер"],
};

// Whole host sentences.
export const sentences = {
  // Installation of the PassThru library and its registry profile.
  "x64 虚拟 J2534 DLL 资源为空": [
    "The program's x64 virtual J2534 library is empty.",
    "Встроенная x64-библиотека виртуального J2534 пуста.",
  ],
  "J2534 会话注册项已存在": [
    "The J2534 session registration already exists.",
    "Регистрация сеанса J2534 уже существует.",
  ],
  "J2534 日志权限验证失败": [
    "The J2534 log permissions could not be verified.",
    "Не удалось проверить права доступа к журналам J2534.",
  ],
  "J2534 镜像包含无法确认归属的设备子项": [
    "The J2534 mirror contains a device subkey whose owner cannot be confirmed.",
    "Зеркало J2534 содержит подраздел устройства, владельца которого нельзя подтвердить.",
  ],
  "所选 DiCE 注册项的设备名称已变化，请刷新设备后重试": [
    "The device name of the selected DiCE entry has changed. Refresh the devices and try again.",
    "Имя устройства выбранной записи DiCE изменилось. Обновите список устройств и повторите попытку.",
  ],
  "所选 J2534 注册项的 DLL 已变化，请刷新设备后重试": [
    "The library of the selected J2534 entry has changed. Refresh the devices and try again.",
    "Библиотека выбранной записи J2534 изменилась. Обновите список устройств и повторите попытку.",
  ],
  "所选 J2534 注册项的 DiCE 兼容标志已变化，请刷新设备后重试": [
    "The DiCE compatibility flag of the selected J2534 entry has changed. Refresh the devices and try again.",
    "Флаг совместимости DiCE выбранной записи J2534 изменился. Обновите список устройств и повторите попытку.",
  ],
  "本机 Movra 虚拟 J2534 注册项不属于 Movra": [
    "This computer's Movra virtual J2534 entry does not belong to Movra.",
    "Запись виртуального J2534 Movra на этом компьютере не принадлежит Movra.",
  ],
  "请先修复本机 Movra 虚拟 J2534 驱动": [
    "Repair this computer's Movra virtual J2534 driver first.",
    "Сначала восстановите виртуальный драйвер J2534 Movra на этом компьютере.",
  ],
  // Application, elevation, clipboard and recent settings.
  "请选择有效的连接模式。": ["Select a valid connection mode.", "Выберите допустимый режим подключения."],
  "Movra 正在关闭。": ["Movra is shutting down.", "Movra завершает работу."],
  "请先完成当前模式的驱动准备。": [
    "Finish preparing the drivers for the current mode first.",
    "Сначала завершите подготовку драйверов для текущего режима.",
  ],
  "当前会话 ID 无法复制。": [
    "The current session ID cannot be copied.",
    "Не удаётся скопировать идентификатор текущего сеанса.",
  ],
  "无法写入剪贴板，请重试。": [
    "Could not write to the clipboard. Try again.",
    "Не удалось записать данные в буфер обмена. Повторите попытку.",
  ],
  "当前操作无需以管理员身份重启。": [
    "This operation does not require restarting as administrator.",
    "Для этой операции не нужен перезапуск с правами администратора.",
  ],
  "正在请求管理员权限。": ["Requesting administrator permissions…", "Запрос прав администратора…"],
  "请先停止当前连接并等待驱动准备结束，再以管理员身份重启。": [
    "Stop the current connection and wait for the driver preparation to finish, then restart as administrator.",
    "Остановите текущее подключение и дождитесь окончания подготовки драйверов, затем перезапустите программу с правами администратора.",
  ],
  "请先停止当前映射。": ["Stop the current mapping first.", "Сначала остановите текущее сопоставление."],
  "请输入有效的会话 ID。": ["Enter a valid session ID.", "Введите действительный идентификатор сеанса."],
  "请至少选择一项：网络适配器或 J2534 设备。": [
    "Select at least one: a network adapter or a J2534 device.",
    "Выберите хотя бы одно: сетевой адаптер или устройство J2534.",
  ],
  "请先断开 J2534 Client 连接，再更改虚拟设备安装。": [
    "Disconnect the J2534 client connection before changing the virtual device installation.",
    "Отключите клиентское подключение J2534, прежде чем изменять установку виртуального устройства.",
  ],
  "请先停止当前连接。": ["Stop the current connection first.", "Сначала остановите текущее подключение."],
  "驱动准备失败，请重试。": [
    "Driver preparation failed. Try again.",
    "Не удалось подготовить драйверы. Повторите попытку.",
  ],
  "此操作仅在 Windows 上可用。": [
    "This operation is only available on Windows.",
    "Эта операция доступна только в Windows.",
  ],
  "Movra 已以管理员身份运行，请检查 Windows 对网卡的访问权限。": [
    "Movra is already running as administrator. Check the Windows access permissions for the network adapter.",
    "Movra уже запущена с правами администратора. Проверьте права доступа Windows к сетевому адаптеру.",
  ],
  "无法找到当前的 Movra 程序。": [
    "The running Movra program could not be found.",
    "Не удалось найти текущую программу Movra.",
  ],
  "当前的 Movra 程序路径无效。": [
    "The path of the running Movra program is invalid.",
    "Недопустимый путь к текущей программе Movra.",
  ],
  "已取消管理员授权。": ["Administrator authorization was canceled.", "Запрос прав администратора отменён."],
  // The J2534 registry sync on the connecting side (the elevated helper and its parent).
  "无效的 J2534 注册信息": ["Invalid J2534 registration information.", "Недопустимые регистрационные данные J2534."],
  "Movra 已以管理员身份运行，请检查虚拟 J2534 注册项的访问权限。": [
    "Movra is already running as administrator. Check the access permissions of the virtual J2534 registry entries.",
    "Movra уже запущена с правами администратора. Проверьте права доступа к виртуальным записям реестра J2534.",
  ],
  "已取消 J2534 注册表同步所需的管理员授权。": [
    "The administrator authorization for the J2534 registry sync was canceled.",
    "Запрос прав администратора для синхронизации реестра J2534 отменён.",
  ],
  "J2534 注册表同步失败，请检查本机的 Movra 虚拟驱动安装。": [
    "The J2534 registry sync failed. Check the installation of the Movra virtual driver on this PC.",
    "Не удалось синхронизировать реестр J2534. Проверьте установку виртуального драйвера Movra на этом компьютере.",
  ],
  // The same elevated step for preparing the x86 J2534 Host and for installing or uninstalling
  // the virtual J2534 device.
  "已取消准备 x86 J2534 Host 所需的管理员授权。": [
    "The administrator authorization for preparing the x86 J2534 Host was canceled.",
    "Запрос прав администратора для подготовки x86 J2534 Host отменён.",
  ],
  "x86 J2534 Host 的准备失败。": [
    "Preparing the x86 J2534 Host failed.",
    "Не удалось подготовить x86 J2534 Host.",
  ],
  "已取消安装或卸载虚拟 J2534 设备所需的管理员授权。": [
    "The administrator authorization for installing or uninstalling the virtual J2534 device was canceled.",
    "Запрос прав администратора для установки или удаления виртуального устройства J2534 отменён.",
  ],
  "虚拟 J2534 设备的安装或卸载失败。": [
    "Installing or uninstalling the virtual J2534 device failed.",
    "Не удалось установить или удалить виртуальное устройство J2534.",
  ],
  "无法保存最近使用的设置。": [
    "Could not save the recently used settings.",
    "Не удалось сохранить последние использованные настройки.",
  ],
  "无法读取最近使用的设置。": [
    "Could not read the recently used settings.",
    "Не удалось прочитать последние использованные настройки.",
  ],

  // Ethernet sessions and relays.
  "无法清理网卡资源，请检查网卡配置。": [
    "Could not clean up the adapter resources. Check the adapter configuration.",
    "Не удалось освободить ресурсы сетевого адаптера. Проверьте настройки адаптера.",
  ],
  "中转连接已断开，正在重连。": [
    "The relay connection was lost. Reconnecting…",
    "Связь с ретранслятором потеряна. Повторное подключение…",
  ],
  "重连超时，请重新发起连接。": [
    "Reconnecting timed out. Start the connection again.",
    "Время повторного подключения истекло. Подключитесь заново.",
  ],
  "Server 网卡已断开，正在等待恢复。": [
    "The server adapter was disconnected. Waiting for it to recover…",
    "Сетевой адаптер сервера отключён. Ожидание восстановления…",
  ],
  "关闭原网卡句柄时发生错误，继续尝试恢复网卡。": [
    "An error occurred while closing the previous adapter handle. Still trying to recover the adapter…",
    "Ошибка при закрытии прежнего дескриптора адаптера. Попытки восстановить адаптер продолжаются…",
  ],
  "网卡取得了会话分配范围内的新 IP，请恢复原网卡地址或重新创建会话。": [
    "The adapter obtained a new IP address within the range assigned to the session. Restore the adapter's original address or create a new session.",
    "Адаптер получил новый IP-адрес из диапазона, выделенного сеансу. Верните прежний адрес адаптера или создайте сеанс заново.",
  ],
  "中转 TLS 证书验证失败，请检查证书信任、有效期和中转地址。": [
    "The relay's TLS certificate could not be verified. Check the certificate trust, its validity period and the relay address.",
    "Не удалось проверить TLS-сертификат ретранслятора. Проверьте доверие к сертификату, срок его действия и адрес ретранслятора.",
  ],
  "中转未确认 Server 端的连接状态。": [
    "The relay did not confirm the server's connection status.",
    "Ретранслятор не подтвердил состояние подключения сервера.",
  ],
  "中转返回了无效的会话确认。": [
    "The relay returned an invalid session confirmation.",
    "Ретранслятор вернул недопустимое подтверждение сеанса.",
  ],
  "中转返回的会话与请求不一致。": [
    "The session returned by the relay does not match the request.",
    "Сеанс, возвращённый ретранслятором, не соответствует запросу.",
  ],
  "中转返回了无效的 IPv4 分配。": [
    "The relay returned an invalid IPv4 assignment.",
    "Ретранслятор вернул недопустимое назначение IPv4.",
  ],
  "中转未返回有效的 IPv4 地址。请检查会话和中转版本。": [
    "The relay did not return a valid IPv4 address. Check the session and the relay version.",
    "Ретранслятор не вернул действительный IPv4-адрес. Проверьте сеанс и версию ретранслятора.",
  ],
  "恢复时分配的 IP 与现有 TAP 配置不一致，请重新连接。": [
    "The IP address assigned on recovery does not match the existing TAP configuration. Reconnect.",
    "IP-адрес, назначенный при восстановлении, не совпадает с текущей настройкой TAP. Подключитесь заново.",
  ],
  "远程网卡地址与控制服务器分配不一致。": [
    "The remote adapter address does not match the one the control server assigned.",
    "Адрес удалённого адаптера не совпадает с адресом, назначенным сервером управления.",
  ],
  "分配的子网覆盖中转地址，配置 TAP 会使中转不可达。": [
    "The assigned subnet covers the relay address. Configuring the TAP adapter would make the relay unreachable.",
    "Назначенная подсеть включает адрес ретранслятора: после настройки TAP ретранслятор станет недоступен.",
  ],
  "无法连接中转 TCP 测试端口，请检查地址、网络和中转启动参数。": [
    "Could not connect to the relay's TCP test port. Check the address, the network and the relay's start-up options.",
    "Не удалось подключиться к тестовому TCP-порту ретранслятора. Проверьте адрес, сеть и параметры запуска ретранслятора.",
  ],
  "无法与中转建立连接，请检查地址、网络和 TLS 配置。": [
    "Could not connect to the relay. Check the address, the network and the TLS configuration.",
    "Не удалось подключиться к ретранслятору. Проверьте адрес, сеть и настройки TLS.",
  ],
  "收到无法处理的中转控制消息。": [
    "Received a relay control message that cannot be processed.",
    "Получено управляющее сообщение ретранслятора, которое невозможно обработать.",
  ],
  "中转已结束会话。": ["The relay ended the session.", "Ретранслятор завершил сеанс."],
  "会话无效或已结束，请核对会话 ID。": [
    "The session is invalid or has ended. Check the session ID.",
    "Сеанс недействителен или завершён. Проверьте идентификатор сеанса.",
  ],
  "MOVRA_SESSION_URL 无效，请配置 HTTPS 会话服务地址。": [
    "MOVRA_SESSION_URL is invalid. Set it to the HTTPS address of a session service.",
    "Недопустимое значение MOVRA_SESSION_URL. Укажите HTTPS-адрес службы сеансов.",
  ],
  "会话服务无法分配中转，请检查会话 ID 或会话服务配置。": [
    "The session service could not assign a relay. Check the session ID or the session service configuration.",
    "Служба сеансов не смогла назначить ретранслятор. Проверьте идентификатор сеанса или настройки службы сеансов.",
  ],
  "中转拒绝了会话服务凭证，请重新发起连接。": [
    "The relay rejected the session service credentials. Start the connection again.",
    "Ретранслятор отклонил учётные данные службы сеансов. Подключитесь заново.",
  ],
  "Movra 正忙，请稍后再试。": [
    "Movra is busy. Try again in a moment.",
    "Movra занята. Повторите попытку чуть позже.",
  ],
  "中转暂时无法访问会话服务，请稍后重试。": [
    "The relay cannot reach the session service right now. Try again later.",
    "Ретранслятор временно не может связаться со службой сеансов. Повторите попытку позже.",
  ],
  "已建立 P2P 直连。": ["A direct P2P connection is established.", "Установлено прямое P2P-подключение."],
  "P2P 直连已断开，回退到中转。": [
    "The direct P2P connection was lost. Falling back to the relay.",
    "Прямое P2P-подключение разорвано. Используется ретранслятор.",
  ],
  "此会话已在中转开启，请重新创建会话。": [
    "This session is already open on the relay. Create a new session.",
    "Этот сеанс уже открыт на ретрансляторе. Создайте новый сеанс.",
  ],
  "Server 端离线，请等待它恢复后重试。": [
    "The server side is offline. Wait for it to come back and try again.",
    "Сервер не в сети. Дождитесь его восстановления и повторите попытку.",
  ],
  "地址池已耗尽，请联系 Server 端。": [
    "The address pool is exhausted. Contact the server side.",
    "Пул адресов исчерпан. Обратитесь к владельцу сервера.",
  ],
  "中转拒绝了固定的 IPv4 分配范围，请检查中转版本和 Server 网卡地址。": [
    "The relay rejected the fixed IPv4 assignment range. Check the relay version and the server adapter's address.",
    "Ретранслятор отклонил фиксированный диапазон IPv4-адресов. Проверьте версию ретранслятора и адрес сетевого адаптера сервера.",
  ],
  "中转无法恢复原会话，请重新发起连接。": [
    "The relay could not resume the previous session. Start the connection again.",
    "Ретранслятору не удалось восстановить прежний сеанс. Подключитесь заново.",
  ],
  "中转服务正在停止。": ["The relay service is stopping.", "Служба ретранслятора останавливается."],
  "中转拒绝了协议请求。": ["The relay rejected the protocol request.", "Ретранслятор отклонил запрос протокола."],
  "请选择以太网适配器。": ["Select an Ethernet adapter.", "Выберите адаптер Ethernet."],
  // The relay-address check's message; the session managers send exactly this text.
  "中转地址格式无效。请输入主机和端口，例如 relay.example.com:9443；无证书测试可使用 tcp://127.0.0.1:9443。": [
    "The relay address format is invalid. Enter a host and port, such as relay.example.com:9443. For tests without certificates, use tcp://127.0.0.1:9443.",
    "Недопустимый формат адреса ретранслятора. Укажите узел и порт, например relay.example.com:9443. Для проверки без сертификатов используйте tcp://127.0.0.1:9443.",
  ],
  "请等待当前连接停止。": ["Wait for the current connection to stop.", "Дождитесь остановки текущего подключения."],
  "正在启动连接。": ["Starting the connection…", "Устанавливается подключение…"],
  "连接已停止，本地网卡已清理。": [
    "The connection stopped and the local adapter was cleaned up.",
    "Подключение остановлено, локальный адаптер очищен.",
  ],
  "连接操作失败。": ["The connection operation failed.", "Не удалось выполнить операцию подключения."],
  "网卡读取失败，请检查网卡连接和驱动。": [
    "Reading from the adapter failed. Check the adapter's connection and driver.",
    "Ошибка чтения с сетевого адаптера. Проверьте подключение адаптера и драйвер.",
  ],
  "网卡写入失败，请检查网卡连接和驱动。": [
    "Writing to the adapter failed. Check the adapter's connection and driver.",
    "Ошибка записи в сетевой адаптер. Проверьте подключение адаптера и драйвер.",
  ],
  "中转已确认连接就绪。": [
    "The relay confirmed that the connection is ready.",
    "Ретранслятор подтвердил готовность подключения.",
  ],
  "Server 网卡已恢复，继续转发。": [
    "The server adapter recovered. Forwarding resumes.",
    "Сетевой адаптер сервера восстановлен. Пересылка продолжается.",
  ],
  "Client 已断开，当前没有等待发送 FIN 的业务 TCP 连接。": [
    "The client disconnected. No application TCP connections are waiting for a FIN.",
    "Клиент отключился. Соединений приложения, ожидающих отправки TCP FIN, нет.",
  ],
  "Server 端离线，正在等待恢复。": [
    "The server side is offline. Waiting for it to recover…",
    "Сервер не в сети. Ожидание восстановления…",
  ],
  "Server 端已恢复。": ["The server side is back online.", "Сервер снова в сети."],
  "中转未确认释放会话，剩余租约将按恢复窗口回收。": [
    "The relay did not confirm releasing the session. The remaining leases will be reclaimed when the recovery window ends.",
    "Ретранслятор не подтвердил освобождение сеанса. Оставшиеся аренды адресов будут освобождены по истечении окна восстановления.",
  ],

  // Npcap.
  "安装程序已退出，但 Windows 尚未发现可用的 Npcap 驱动和运行库。请检查安装结果后重试。": [
    "The installer exited, but Windows has not found a usable Npcap driver or runtime. Check the installation and try again.",
    "Установщик завершил работу, но Windows не обнаружила рабочий драйвер и библиотеки Npcap. Проверьте установку и повторите попытку.",
  ],
  "Npcap 服务未能启动，请检查 Windows 服务状态后重试。": [
    "The Npcap service did not start. Check the Windows service status and try again.",
    "Служба Npcap не запустилась. Проверьте состояние служб Windows и повторите попытку.",
  ],
  "已有 Npcap 安装正在运行，请完成该安装后重试。": [
    "Another Npcap installation is running. Finish it and try again.",
    "Уже выполняется другая установка Npcap. Завершите её и повторите попытку.",
  ],
  "已取消 Npcap 安装，可重试。": [
    "The Npcap installation was canceled. You can try again.",
    "Установка Npcap отменена. Можно повторить попытку.",
  ],
  "Npcap 安装需要重启 Windows。请重启后重试。": [
    "The Npcap installation requires restarting Windows. Restart and try again.",
    "Для установки Npcap нужно перезапустить Windows. Перезапустите компьютер и повторите попытку.",
  ],
  "当前 Windows 版本不受此 Npcap 安装程序支持。": [
    "This version of Windows is not supported by this Npcap installer.",
    "Эта версия Windows не поддерживается данным установщиком Npcap.",
  ],
  "中心未提供有效的 Npcap 下载安装地址。": [
    "The server did not provide a valid Npcap download address.",
    "Сервер не предоставил действительный адрес загрузки Npcap.",
  ],
  "无法从中心获取 Npcap 下载安装地址，请检查服务连接后重试。": [
    "Could not get the Npcap download address from the server. Check the service connection and try again.",
    "Не удалось получить адрес загрузки Npcap от сервера. Проверьте подключение к службе и повторите попытку.",
  ],
  "无法下载 Npcap 安装程序，请检查网络后重试。": [
    "Could not download the Npcap installer. Check the network and try again.",
    "Не удалось скачать установщик Npcap. Проверьте сеть и повторите попытку.",
  ],
  "Npcap 安装文件下载或写入中断，请重试。": [
    "Downloading or saving the Npcap installer was interrupted. Try again.",
    "Загрузка или сохранение установщика Npcap прервались. Повторите попытку.",
  ],
  "找不到 Npcap x64 运行库，请安装或修复 Npcap": [
    "The Npcap x64 runtime was not found. Install or repair Npcap.",
    "Библиотеки Npcap x64 не найдены. Установите или восстановите Npcap.",
  ],

  // Capture adapters.
  "所选网卡未提供以太网帧": [
    "The selected adapter does not provide Ethernet frames.",
    "Выбранный адаптер не передаёт кадры Ethernet.",
  ],
  "不能通过 Movra 配置 Server 网卡的 IP": [
    "Movra cannot configure the IP address of the server adapter.",
    "Movra не может настраивать IP-адрес сетевого адаптера сервера.",
  ],
  "找不到所选以太网适配器": ["The selected Ethernet adapter was not found.", "Выбранный адаптер Ethernet не найден."],
  "所选以太网适配器不可用": ["The selected Ethernet adapter is unavailable.", "Выбранный адаптер Ethernet недоступен."],
  "所选适配器已无法提供以太网帧": [
    "The selected adapter can no longer provide Ethernet frames.",
    "Выбранный адаптер больше не передаёт кадры Ethernet.",
  ],
  "Npcap 网卡读取失败": ["Reading from the adapter through Npcap failed.", "Ошибка чтения с адаптера через Npcap."],

  // TAP adapters.
  "找不到 Movra TAP 设备，请检查 TAP-Windows6 驱动和网卡状态": [
    "The Movra TAP device was not found. Check the TAP-Windows6 driver and adapter status.",
    "Устройство Movra TAP не найдено. Проверьте драйвер TAP-Windows6 и состояние адаптера.",
  ],
  "TAP 未返回有效的以太网 MAC 地址": [
    "The TAP adapter did not return a valid Ethernet MAC address.",
    "Адаптер TAP не вернул действительный MAC-адрес Ethernet.",
  ],
  "请在 Windows 网络连接中启用已有的 Movra TAP 网卡": [
    "Enable the existing Movra TAP adapter in Windows Network Connections.",
    "Включите существующий адаптер Movra TAP в сетевых подключениях Windows.",
  ],
  "中转未提供有效的 TAP IPv4 地址": [
    "The relay did not provide a valid IPv4 address for the TAP adapter.",
    "Ретранслятор не предоставил действительный IPv4-адрес для адаптера TAP.",
  ],
  "TAP 已配置本次会话地址": [
    "The TAP adapter is configured with this session's address.",
    "Адаптеру TAP назначен адрес этого сеанса.",
  ],
  "分配的 IPv4 地址已配置在 TAP 上": [
    "The assigned IPv4 address is already configured on the TAP adapter.",
    "Назначенный IPv4-адрес уже настроен на адаптере TAP.",
  ],
  "TAP 地址配置与分配的 IPv4 地址不匹配": [
    "The TAP address configuration does not match the assigned IPv4 address.",
    "Настройка адреса TAP не соответствует назначенному IPv4-адресу.",
  ],
  "等待 TAP IPv4 地址就绪超时": [
    "Timed out waiting for the TAP IPv4 address to become ready.",
    "Истекло время ожидания готовности IPv4-адреса TAP.",
  ],
  "Movra 仅可为本会话添加非默认 IPv4 路由": [
    "Movra can only add non-default IPv4 routes for this session.",
    "Movra может добавлять для этого сеанса только IPv4-маршруты, не заменяющие маршрут по умолчанию.",
  ],
  "此 Movra TAP 正由其他连接使用": [
    "This Movra TAP adapter is in use by another connection.",
    "Этот адаптер Movra TAP используется другим подключением.",
  ],
  "Movra 虚拟网卡已全部分配，请断开一个网络会话后重试": [
    "All Movra virtual adapters are in use. Disconnect a network session and try again.",
    "Все виртуальные адаптеры Movra заняты. Отключите один сетевой сеанс и повторите попытку.",
  ],
  "Windows 检测到分配的 IPv4 地址冲突": [
    "Windows detected a conflict with the assigned IPv4 address.",
    "Windows обнаружила конфликт назначенного IPv4-адреса.",
  ],
  "Windows 安装 TAP 驱动超时，请重试。": [
    "Windows timed out installing the TAP driver. Try again.",
    "Истекло время установки драйвера TAP в Windows. Повторите попытку.",
  ],
  "Windows 已暂存 TAP 驱动，请重启后重新连接。": [
    "Windows has staged the TAP driver. Restart the computer and connect again.",
    "Windows подготовила драйвер TAP к установке. Перезапустите компьютер и подключитесь снова.",
  ],
  "无法启动 Windows 驱动安装工具。": [
    "Could not start the Windows driver installation tool.",
    "Не удалось запустить средство установки драйверов Windows.",
  ],
  "Movra TAP 由 Client 模式使用，请为 Server 选择其他网卡": [
    "Movra TAP is used by client mode. Select another adapter for the server.",
    "Movra TAP используется в режиме клиента. Выберите для сервера другой адаптер.",
  ],
  "请选择有线网卡或兼容的虚拟以太网适配器": [
    "Select a wired adapter or a compatible virtual Ethernet adapter.",
    "Выберите проводной адаптер или совместимый виртуальный адаптер Ethernet.",
  ],
  "请以管理员身份运行 Movra": ["Run Movra as administrator.", "Запустите Movra с правами администратора."],
  // The network helper, which does the privileged acts for the program.
  "Movra 网络助手已退出": ["The Movra network helper has exited.", "Сетевой помощник Movra завершил работу."],
  "网络助手只配置它为本程序打开的 TAP": [
    "The network helper only configures TAP adapters it opened for this program.",
    "Сетевой помощник настраивает только адаптеры TAP, открытые им для этой программы.",
  ],
  "网络助手只创建 Movra TAP 设备": [
    "The network helper only creates Movra TAP devices.",
    "Сетевой помощник создаёт только устройства Movra TAP.",
  ],
  "该 TAP 不属于 Movra": ["This TAP adapter does not belong to Movra.", "Этот адаптер TAP не принадлежит Movra."],
  "Movra 网络助手没有网络管理权限，请重新安装 Movra": [
    "The Movra network helper has no network administration rights. Reinstall Movra.",
    "У сетевого помощника Movra нет прав администрирования сети. Переустановите Movra.",
  ],
  "Windows x64 才能使用 Movra 的实体或虚拟网卡": [
    "Movra's physical and virtual adapters require Windows x64.",
    "Для физических и виртуальных адаптеров Movra нужна Windows x64.",
  ],
  "Movra TAP 名称已被其他类型的网卡使用": [
    "The Movra TAP name is already used by a different kind of adapter.",
    "Имя Movra TAP уже занято адаптером другого типа.",
  ],
  "已创建 Movra TAP，但 Windows 尚未启用网卡，请稍后重试": [
    "Movra TAP was created, but Windows has not enabled the adapter yet. Try again shortly.",
    "Адаптер Movra TAP создан, но Windows ещё не включила его. Повторите попытку чуть позже.",
  ],
  "Windows 要求重启以完成 TAP 驱动安装，重启后请重新连接": [
    "Windows requires a restart to finish installing the TAP driver. Connect again after restarting.",
    "Для завершения установки драйвера TAP Windows требует перезагрузки. После перезагрузки подключитесь снова.",
  ],
  "Movra TAP 设备 ID 已被其他设备占用": [
    "The Movra TAP device ID is already used by another device.",
    "Идентификатор устройства Movra TAP уже занят другим устройством.",
  ],
  "Windows 未能完成 TAP 配置，请重试": [
    "Windows could not finish configuring the TAP adapter. Try again.",
    "Windows не удалось завершить настройку TAP. Повторите попытку.",
  ],
  "Windows 为新 TAP 设备选择了不兼容的网卡驱动": [
    "Windows chose an incompatible network driver for the new TAP device.",
    "Windows выбрала несовместимый сетевой драйвер для нового устройства TAP.",
  ],

  // J2534 installation and sharing.
  "PE 文件不是 DLL": ["The PE file is not a DLL.", "PE-файл не является DLL."],
  "暂存的 x64 虚拟 J2534 DLL 无效": [
    "The staged x64 virtual J2534 DLL is invalid.",
    "Подготовленная виртуальная DLL J2534 x64 недействительна.",
  ],
  "J2534 安装或卸载正在进行": [
    "A J2534 installation or removal is in progress.",
    "Уже выполняется установка или удаление J2534.",
  ],
  "Windows Program Files 路径无效": [
    "The Windows Program Files path is invalid.",
    "Недопустимый путь Program Files в Windows.",
  ],
  "虚拟 DLL 文件过大": ["The virtual DLL file is too large.", "Файл виртуальной DLL слишком велик."],
  "虚拟设备注册项已被其他产品占用": [
    "The virtual device's registry entry is already used by another product.",
    "Запись реестра виртуального устройства уже занята другим продуктом.",
  ],
  "无效的注册表字符串": ["Invalid registry string.", "Недопустимая строка реестра."],
  "J2534 Windows 后端仅在 Windows 上可用": [
    "The J2534 Windows back end is only available on Windows.",
    "Модуль J2534 для Windows доступен только в Windows.",
  ],
  "请以管理员身份运行后安装或卸载虚拟 J2534 设备": [
    "Run Movra as administrator to install or uninstall the virtual J2534 device.",
    "Чтобы установить или удалить виртуальное устройство J2534, запустите программу с правами администратора.",
  ],
  "本机已有正在共享的 J2534 设备": [
    "A J2534 device is already being shared on this computer.",
    "На этом компьютере уже открыт общий доступ к устройству J2534.",
  ],
  "选择的驱动缺失或没有提供 J2534 04.04 DLL。": [
    "The selected driver is missing or does not provide a J2534 04.04 DLL.",
    "Выбранный драйвер отсутствует или не содержит DLL J2534 04.04.",
  ],

  // J2534 sessions and host processes.
  "J2534 重连超时。": ["J2534 reconnection timed out.", "Время повторного подключения J2534 истекло."],
  "无法建立 J2534 中转连接，请检查中转配置和网络。": [
    "Could not establish the J2534 relay connection. Check the relay configuration and the network.",
    "Не удалось установить подключение J2534 через ретранслятор. Проверьте настройки ретранслятора и сеть.",
  ],
  "中转连接中断，诊断软件需要重新打开设备。": [
    "The relay connection was interrupted. The diagnostic software must open the device again.",
    "Подключение к ретранслятору прервано. Диагностической программе нужно заново открыть устройство.",
  ],
  "中转 TLS 证书验证失败。": [
    "The relay's TLS certificate could not be verified.",
    "Не удалось проверить TLS-сертификат ретранслятора.",
  ],
  "中转返回了无效的 J2534 会话确认。": [
    "The relay returned an invalid J2534 session confirmation.",
    "Ретранслятор вернул недопустимое подтверждение сеанса J2534.",
  ],
  "J2534 会话已结束。": ["The J2534 session has ended.", "Сеанс J2534 завершён."],
  "中转缺少 J2534 客户端标识。": [
    "The relay did not say which J2534 client sent the message.",
    "Ретранслятор не указал, какой клиент J2534 отправил сообщение.",
  ],
  "会话正在安全关闭": ["The session is closing safely.", "Сеанс безопасно закрывается."],
  "直连已断开，诊断软件需要重新打开设备。": [
    "The direct link was lost; the diagnostic software must open the device again.",
    "Прямое соединение потеряно; диагностической программе нужно снова открыть устройство.",
  ],
  "A 端与 MovraServer 的 J2534 协议不兼容，请一起升级。": [
    "The sharing side and MovraServer speak incompatible J2534 protocols. Upgrade them together.",
    "Сторона общего доступа и MovraServer используют несовместимые протоколы J2534. Обновите их вместе.",
  ],
  "中转返回了无效的 J2534 设备注册表信息。": [
    "The relay returned invalid J2534 device registry information.",
    "Ретранслятор вернул недействительные сведения реестра устройства J2534.",
  ],
  "J2534 会话无效或已过期。": [
    "The J2534 session is invalid or has expired.",
    "Сеанс J2534 недействителен или истёк.",
  ],
  "J2534 会话无效或已过期，请核对会话 ID。": [
    "The J2534 session is invalid or has expired. Check the session ID.",
    "Сеанс J2534 недействителен или истёк. Проверьте его идентификатор.",
  ],
  "会话服务无法分配 J2534 中转，请检查会话 ID 或会话服务配置。": [
    "The session service could not assign a J2534 relay. Check the session ID or the session service configuration.",
    "Служба сеансов не смогла назначить ретранслятор J2534. Проверьте идентификатор сеанса или настройки службы сеансов.",
  ],
  "中转拒绝了 J2534 会话凭证，请重新发起连接。": [
    "The relay rejected the J2534 session credentials. Start the connection again.",
    "Ретранслятор отклонил учётные данные сеанса J2534. Подключитесь заново.",
  ],
  "此 J2534 会话已在中转开启，请重新创建会话。": [
    "This J2534 session is already open on the relay. Create a new session.",
    "Этот сеанс J2534 уже открыт на ретрансляторе. Создайте новый сеанс.",
  ],
  "此会话的连接类型与 J2534 不匹配。": [
    "This session's connection type does not match J2534.",
    "Тип подключения этого сеанса не соответствует J2534.",
  ],
  "J2534 会话要求 TLS 中转。": [
    "J2534 sessions require a TLS relay.",
    "Для сеансов J2534 нужен ретранслятор с TLS.",
  ],
  "当前中转版本不支持 J2534 普通 TCP，请更新 MovraServer。": [
    "This relay version does not support J2534 over plain TCP. Update MovraServer.",
    "Эта версия ретранслятора не поддерживает J2534 по обычному TCP. Обновите MovraServer.",
  ],
  "共享设备的一端当前离线。": [
    "One side of the shared device is offline.",
    "Одна из сторон общего устройства сейчас не в сети.",
  ],
  "此 J2534 设备正在被占用。": ["This J2534 device is in use.", "Это устройство J2534 уже используется."],
  "中转拒绝了 J2534 会话请求。": [
    "The relay rejected the J2534 session request.",
    "Ретранслятор отклонил запрос сеанса J2534.",
  ],
  "请选择 J2534 04.04 厂商驱动。": [
    "Select a J2534 04.04 vendor driver.",
    "Выберите драйвер производителя J2534 04.04.",
  ],
  "缺少 x86 J2534 Host。": ["The x86 J2534 Host is missing.", "Отсутствует x86 J2534 Host."],
  "当前 Movra 构建缺少 x86 J2534 Host。": [
    "This Movra build does not include the x86 J2534 Host.",
    "В этой сборке Movra отсутствует x86 J2534 Host.",
  ],
  "内置 x86 J2534 Host 的 PE 架构或类型无效。": [
    "The built-in x86 J2534 Host has an invalid PE architecture or type.",
    "Встроенный x86 J2534 Host имеет недопустимую архитектуру или тип PE.",
  ],
  "不支持的 J2534 厂商驱动位数。": [
    "The bitness of the J2534 vendor driver is not supported.",
    "Разрядность драйвера производителя J2534 не поддерживается.",
  ],
  "无法确定 J2534 Host 的启动路径。": [
    "Could not determine the start path of the J2534 Host.",
    "Не удалось определить путь запуска J2534 Host.",
  ],
  "请输入有效的 J2534 会话 ID。": [
    "Enter a valid J2534 session ID.",
    "Введите действительный идентификатор сеанса J2534.",
  ],
  "请先停止当前 J2534 连接。": [
    "Stop the current J2534 connection first.",
    "Сначала остановите текущее подключение J2534.",
  ],
  "厂商驱动加载失败或 Host 未在时限内就绪。": [
    "The vendor driver failed to load, or the Host was not ready in time.",
    "Не удалось загрузить драйвер производителя, или Host не был готов вовремя.",
  ],
  "J2534 Host 调用队列已满。": ["The J2534 Host call queue is full.", "Очередь вызовов J2534 Host заполнена."],
  "厂商 J2534 Host 已退出。": ["The vendor J2534 Host has exited.", "J2534 Host производителя завершил работу."],
  "中转缺少 J2534 设备占用标识。": [
    "The relay is missing the J2534 device lock marker.",
    "Ретранслятор не передал отметку занятости устройства J2534.",
  ],
  "收到无效的 J2534 请求。": ["Received an invalid J2534 request.", "Получен недопустимый запрос J2534."],

  // J2534 devices and PassThru call checks.
  "读取电压需要有效的 DeviceID": [
    "Reading a voltage needs a valid DeviceID.",
    "Для чтения напряжения нужен действительный DeviceID.",
  ],
  "IOCTL 需要有效的 DeviceID 或 ChannelID": [
    "The IOCTL needs a valid DeviceID or ChannelID.",
    "Для IOCTL нужен действительный DeviceID или ChannelID.",
  ],
  "IOCTL 需要一个输入字节数组": [
    "The IOCTL needs one input byte array.",
    "Для IOCTL нужен один входной массив байтов.",
  ],
  "FIVE_BAUD_INIT 的输入或输出字节数无效": [
    "Invalid input or output byte count for FIVE_BAUD_INIT.",
    "Недопустимое число входных или выходных байтов для FIVE_BAUD_INIT.",
  ],
  "厂商驱动返回无效的 FIVE_BAUD_INIT 字节数组": [
    "The vendor driver returned an invalid FIVE_BAUD_INIT byte array.",
    "Драйвер производителя вернул недопустимый массив байтов FIVE_BAUD_INIT.",
  ],
  "FAST_INIT 的输入或输出参数无效": [
    "Invalid input or output parameter for FAST_INIT.",
    "Недопустимый входной или выходной параметр для FAST_INIT.",
  ],
  "XON/XOFF 过滤器需要六条消息": [
    "The XON/XOFF filter needs six messages.",
    "Для фильтра XON/XOFF нужно шесть сообщений.",
  ],
  "厂商设备名称无法用 Windows ANSI 编码表示": [
    "The vendor device name cannot be represented in the Windows ANSI encoding.",
    "Имя устройства производителя нельзя представить в кодировке Windows ANSI.",
  ],
  "消息 DataSize 超出缓冲区": [
    "The message DataSize exceeds the buffer.",
    "DataSize сообщения превышает размер буфера.",
  ],
  "厂商驱动返回的 DataSize 超出缓冲区": [
    "The DataSize returned by the vendor driver exceeds the buffer.",
    "DataSize, возвращённый драйвером производителя, превышает размер буфера.",
  ],
  "Host 调用队列已满": ["The Host call queue is full.", "Очередь вызовов Host заполнена."],
  "设备已被占用": ["The device is in use.", "Устройство занято."],
  "设备需要重新打开": ["The device must be opened again.", "Устройство нужно открыть заново."],
  "厂商 J2534 Host 退出或超时，设备会话已回收。": [
    "The vendor J2534 Host exited or timed out. The device session was reclaimed.",
    "J2534 Host производителя завершил работу или не ответил вовремя. Сеанс устройства освобождён.",
  ],
  "厂商 Host 返回了不匹配的响应。": [
    "The vendor Host returned a mismatched response.",
    "Host производителя вернул несоответствующий ответ.",
  ],
  "厂商 Host 返回了无效的读取数量。": [
    "The vendor Host returned an invalid read count.",
    "Host производителя вернул недопустимое количество прочитанных сообщений.",
  ],
  "厂商 Host 返回了无效的写入数量。": [
    "The vendor Host returned an invalid write count.",
    "Host производителя вернул недопустимое количество записанных сообщений.",
  ],
  "厂商 Host 返回了无效的配置数量。": [
    "The vendor Host returned an invalid configuration count.",
    "Host производителя вернул недопустимое количество параметров конфигурации.",
  ],
  "ReadMsgs 超时": ["ReadMsgs timed out.", "Истекло время ожидания ReadMsgs."],
  "厂商 Host 响应超出协议限制。": [
    "The vendor Host response exceeds the protocol limits.",
    "Ответ Host производителя превышает ограничения протокола.",
  ],
  "共享端已离线，诊断软件需要重新打开设备。": [
    "The sharing side went offline. The diagnostic software must open the device again.",
    "Сторона общего доступа отключилась. Диагностической программе нужно заново открыть устройство.",
  ],
  "共享端离线": ["The sharing side is offline.", "Сторона общего доступа не в сети."],
  "正在释放旧设备": ["Releasing the previous device…", "Освобождение прежнего устройства…"],
  "已有诊断程序打开设备": [
    "Another diagnostic program has the device open.",
    "Устройство уже открыто другой диагностической программой.",
  ],
  "请先打开设备": ["Open the device first.", "Сначала откройте устройство."],
  "诊断请求队列已满": ["The diagnostic request queue is full.", "Очередь диагностических запросов заполнена."],
  "无法编码 J2534 请求。": ["Could not encode the J2534 request.", "Не удалось закодировать запрос J2534."],
  "中转返回了不匹配的 J2534 操作码。": [
    "The relay returned a mismatched J2534 operation code.",
    "Ретранслятор вернул несоответствующий код операции J2534.",
  ],
  "中转返回了无效的 J2534 响应。": [
    "The relay returned an invalid J2534 response.",
    "Ретранслятор вернул недопустимый ответ J2534.",
  ],
  "远端设备已被占用": ["The remote device is in use.", "Удалённое устройство занято."],
  "远端调用队列已满": ["The remote call queue is full.", "Очередь удалённых вызовов заполнена."],
  "远端设备不可用或未打开": [
    "The remote device is unavailable or not open.",
    "Удалённое устройство недоступно или не открыто.",
  ],
  "中转拒绝了诊断请求": [
    "The relay rejected the diagnostic request.",
    "Ретранслятор отклонил диагностический запрос.",
  ],
  "设备已关闭": ["The device is closed.", "Устройство закрыто."],
  "厂商 DLL 必须使用绝对路径": [
    "The vendor DLL must be given by an absolute path.",
    "Для DLL производителя нужно указать абсолютный путь.",
  ],
  "厂商驱动未提供此功能": [
    "The vendor driver does not provide this function.",
    "Драйвер производителя не поддерживает эту функцию.",
  ],
  "批量消息数量无效": ["Invalid number of messages in the batch.", "Недопустимое количество сообщений в пакете."],
  "消息 DataSize 或 ExtraDataIndex 无效": [
    "Invalid message DataSize or ExtraDataIndex.",
    "Недопустимое значение DataSize или ExtraDataIndex сообщения.",
  ],
  "厂商驱动返回无效的 DataSize 或 ExtraDataIndex": [
    "The vendor driver returned an invalid DataSize or ExtraDataIndex.",
    "Драйвер производителя вернул недопустимое значение DataSize или ExtraDataIndex.",
  ],
  "设备已关闭，请重新调用 PassThruOpen": [
    "The device is closed. Call PassThruOpen again.",
    "Устройство закрыто. Вызовите PassThruOpen повторно.",
  ],
  "DeviceID 无效": ["Invalid DeviceID.", "Недопустимый DeviceID."],
  "ChannelID 无效": ["Invalid ChannelID.", "Недопустимый ChannelID."],
  "不支持的 J2534 操作": ["Unsupported J2534 operation.", "Неподдерживаемая операция J2534."],
  "设备已打开": ["The device is already open.", "Устройство уже открыто."],
  "通道数量超出上限": ["Too many channels.", "Превышено максимальное количество каналов."],
  "读消息批量数量或超时超出上限": [
    "The read batch size or timeout exceeds the limit.",
    "Количество сообщений для чтения или время ожидания превышает предел.",
  ],
  "厂商驱动返回的读消息数量超出缓冲区": [
    "The vendor driver returned more read messages than the buffer holds.",
    "Драйвер производителя вернул больше прочитанных сообщений, чем вмещает буфер.",
  ],
  "写消息批量数量或超时超出上限": [
    "The write batch size or timeout exceeds the limit.",
    "Количество сообщений для записи или время ожидания превышает предел.",
  ],
  "写消息数量与数组不一致": [
    "The number of messages to write does not match the array.",
    "Количество сообщений для записи не соответствует массиву.",
  ],
  "厂商驱动返回的写消息数量超出输入数量": [
    "The vendor driver reported more written messages than it was given.",
    "Драйвер производителя сообщил о большем числе записанных сообщений, чем было передано.",
  ],
  "消息过滤类型无效": ["Invalid message filter type.", "Недопустимый тип фильтра сообщений."],
  "消息过滤参数数量无效": [
    "Invalid number of message filter parameters.",
    "Недопустимое количество параметров фильтра сообщений.",
  ],
  "消息过滤数量超出上限": ["Too many message filters.", "Превышено максимальное количество фильтров сообщений."],
  "周期消息参数数量无效": [
    "Invalid number of periodic message parameters.",
    "Недопустимое количество параметров периодического сообщения.",
  ],
  "周期消息数量超出上限": ["Too many periodic messages.", "Превышено максимальное количество периодических сообщений."],
  "过滤器或周期消息 ID 无效": [
    "Invalid filter or periodic message ID.",
    "Недопустимый идентификатор фильтра или периодического сообщения.",
  ],
  "READ_VBATT 需要有效的 DeviceID": [
    "READ_VBATT requires a valid DeviceID.",
    "Для READ_VBATT нужен действительный DeviceID.",
  ],
  "不支持的 IOCTL 编号": ["Unsupported IOCTL ID.", "Неподдерживаемый номер IOCTL."],
  "IOCTL 需要有效的 ChannelID": [
    "The IOCTL requires a valid ChannelID.",
    "Для IOCTL нужен действительный ChannelID.",
  ],
  "配置参数数组长度无效": [
    "Invalid length of the configuration parameter array.",
    "Недопустимая длина массива параметров конфигурации.",
  ],
  "厂商驱动返回无效的配置数组": [
    "The vendor driver returned an invalid configuration array.",
    "Драйвер производителя вернул недопустимый массив конфигурации.",
  ],
};

// The action part of "<action>失败（<detail>）": an infinitive phrase in each language.
export const actions = {
  "检查 Npcap 权限": ["check Npcap permissions", "проверить разрешения Npcap"],
  "加载 Windows 服务管理接口": [
    "load the Windows service management interface",
    "загрузить интерфейс управления службами Windows",
  ],
  "打开 Windows 服务管理器": ["open the Windows service manager", "открыть диспетчер служб Windows"],
  "检查 Npcap 服务": ["check the Npcap service", "проверить службу Npcap"],
  "读取 Npcap 服务状态": ["read the Npcap service status", "прочитать состояние службы Npcap"],
  "取得 Npcap 服务启动权限": [
    "obtain permission to start the Npcap service",
    "получить право на запуск службы Npcap",
  ],
  "启动 Npcap 服务": ["start the Npcap service", "запустить службу Npcap"],
  "查找 Npcap 安装目录": ["find the folder for the Npcap installer", "найти папку для установщика Npcap"],
  "创建 Npcap 安装目录": ["create the folder for the Npcap installer", "создать папку для установщика Npcap"],
  "打开 Npcap 安装程序": ["open the Npcap installer", "открыть установщик Npcap"],
  "等待 Npcap 安装程序": ["wait for the Npcap installer", "дождаться завершения установщика Npcap"],
  "保存 Npcap 安装程序": ["save the Npcap installer", "сохранить установщик Npcap"],
  "加载 Windows 网络连接接口": [
    "load the Windows network connections interface",
    "загрузить интерфейс сетевых подключений Windows",
  ],
  "加载 Windows 网络连接属性接口": [
    "load the Windows network connection properties interface",
    "загрузить интерфейс свойств сетевых подключений Windows",
  ],
  "初始化 Windows 网络连接接口": [
    "initialize the Windows network connections interface",
    "инициализировать интерфейс сетевых подключений Windows",
  ],
  "打开 Windows 网络连接列表": [
    "open the list of Windows network connections",
    "открыть список сетевых подключений Windows",
  ],
  "枚举 Windows 网络连接": ["enumerate the Windows network connections", "перечислить сетевые подключения Windows"],
  "读取 Windows 网络连接": ["read a Windows network connection", "прочитать сетевое подключение Windows"],
  "读取 Windows 网络连接属性": [
    "read the properties of a Windows network connection",
    "прочитать свойства сетевого подключения Windows",
  ],
  "枚举 TAP 驱动": ["enumerate the TAP drivers", "перечислить драйверы TAP"],
  "打开 TAP 设备": ["open the TAP device", "открыть устройство TAP"],
  "读取 TAP MAC": ["read the TAP MAC address", "прочитать MAC-адрес TAP"],
  "启用 TAP 连接": ["enable the TAP connection", "включить подключение TAP"],
  "检查 TAP 权限": ["check TAP permissions", "проверить разрешения TAP"],
  "创建 TAP 管理互斥锁": ["create the TAP management mutex", "создать мьютекс управления TAP"],
  "等待 TAP 管理互斥锁": ["wait for the TAP management mutex", "дождаться освобождения мьютекса управления TAP"],
  "登记 Movra TAP": ["record the Movra TAP device", "сохранить данные устройства Movra TAP"],
  "创建 TAP I/O 事件": ["create the TAP I/O event", "создать событие ввода-вывода TAP"],
  "TAP 帧 I/O": ["transfer TAP frames", "передать кадры через TAP"],
  "检查 TAP IP": ["check the TAP IP address", "проверить IP-адрес TAP"],
  "查找 Windows 网络配置工具": [
    "find the Windows network configuration tool",
    "найти средство настройки сети Windows",
  ],
  "配置 TAP IPv4 地址": ["configure the TAP IPv4 address", "настроить IPv4-адрес TAP"],
  "确认 TAP IPv4 地址": ["confirm the TAP IPv4 address", "подтвердить IPv4-адрес TAP"],
  "等待 TAP IPv4 地址": ["wait for the TAP IPv4 address", "дождаться IPv4-адреса TAP"],
  "查询待清理的 TAP IPv4 地址": ["query the TAP IPv4 addresses to clean up", "запросить IPv4-адреса TAP для очистки"],
  "清理 TAP IPv4 地址": ["clean up the TAP IPv4 address", "удалить IPv4-адрес TAP"],
  "检查 TAP 路由": ["check the TAP routes", "проверить маршруты TAP"],
  "添加 TAP 路由": ["add a TAP route", "добавить маршрут TAP"],
  "检查待清理的 TAP 路由": ["check the TAP routes to clean up", "проверить маршруты TAP для очистки"],
  "清理 TAP 路由": ["clean up a TAP route", "удалить маршрут TAP"],
  "查找 Windows 驱动安装工具": [
    "find the Windows driver installation tool",
    "найти средство установки драйверов Windows",
  ],
  "读取网卡 IPv4 地址": ["read the adapter's IPv4 addresses", "прочитать IPv4-адреса адаптера"],
  "查找 Npcap": ["find Npcap", "найти Npcap"],
  "打开 Npcap 网卡": ["open the adapter through Npcap", "открыть адаптер через Npcap"],
  "设置 Npcap 非阻塞读取": ["set up non-blocking Npcap reads", "включить неблокирующее чтение Npcap"],
  "打开 Npcap 数据就绪事件": ["open the Npcap data-ready event", "открыть событие готовности данных Npcap"],
  "创建 Npcap 停止事件": ["create the Npcap stop event", "создать событие остановки Npcap"],
  "读取所选以太网适配器状态": [
    "read the status of the selected Ethernet adapter",
    "прочитать состояние выбранного адаптера Ethernet",
  ],
  "等待 Npcap 数据": ["wait for Npcap data", "дождаться данных Npcap"],
  "Npcap 网卡写入": ["write to the adapter through Npcap", "записать данные в адаптер через Npcap"],
  "加载 Windows SetupAPI": ["load Windows SetupAPI", "загрузить Windows SetupAPI"],
  "加载 Windows 驱动安装接口": [
    "load the Windows driver installation interface",
    "загрузить интерфейс установки драйверов Windows",
  ],
  "创建设备安装集": ["create the device installation set", "создать набор сведений об устройствах"],
  "回滚新建 TAP 设备": ["roll back the new TAP device", "отменить создание нового устройства TAP"],
  "安装 TAP 设备": ["install the TAP device", "установить устройство TAP"],
  "创建 TAP 设备实例": ["create the TAP device instance", "создать экземпляр устройства TAP"],
  "打开已有的 TAP 设备实例": [
    "open the existing TAP device instance",
    "открыть существующий экземпляр устройства TAP",
  ],
  "读取已有 TAP 设备的硬件 ID": [
    "read the hardware ID of the existing TAP device",
    "прочитать идентификатор оборудования существующего устройства TAP",
  ],
  "设置 TAP 硬件 ID": ["set the TAP hardware ID", "задать идентификатор оборудования TAP"],
  "向 Windows 注册 TAP 设备": [
    "register the TAP device with Windows",
    "зарегистрировать устройство TAP в Windows",
  ],
};

// Sentences with {name} placeholders, in matching order: [Chinese, English, Russian].
export const templates = [
  // The J2534 registry sync: the elevated helper could not be started or waited for.
  [
    "无法启动 J2534 注册表同步（{detail}）。",
    "Could not start the J2534 registry sync ({detail}).",
    "Не удалось запустить синхронизацию реестра J2534 ({detail}).",
  ],
  [
    "等待 J2534 注册表同步失败（{detail}）。",
    "Waiting for the J2534 registry sync failed ({detail}).",
    "Не удалось дождаться синхронизации реестра J2534 ({detail}).",
  ],
  // The same for preparing the x86 J2534 Host and for installing or uninstalling the virtual
  // J2534 device.
  [
    "无法启动 x86 J2534 Host 的准备（{detail}）。",
    "Could not start preparing the x86 J2534 Host ({detail}).",
    "Не удалось запустить подготовку x86 J2534 Host ({detail}).",
  ],
  [
    "等待 x86 J2534 Host 的准备失败（{detail}）。",
    "Waiting for the x86 J2534 Host preparation failed ({detail}).",
    "Не удалось дождаться подготовки x86 J2534 Host ({detail}).",
  ],
  [
    "无法启动虚拟 J2534 设备的安装或卸载（{detail}）。",
    "Could not start installing or uninstalling the virtual J2534 device ({detail}).",
    "Не удалось запустить установку или удаление виртуального устройства J2534 ({detail}).",
  ],
  [
    "等待虚拟 J2534 设备的安装或卸载失败（{detail}）。",
    "Waiting for the installation or removal of the virtual J2534 device failed ({detail}).",
    "Не удалось дождаться установки или удаления виртуального устройства J2534 ({detail}).",
  ],
  // The J2534 session: the sharer's registry profile applied on the connecting side.
  [
    "同步 J2534 设备注册表失败：{detail}",
    "Synchronising the J2534 device registry failed: {detail}",
    "Не удалось синхронизировать реестр устройства J2534: {detail}",
  ],
  // The J2534 session: the registry information of the selected device.
  [
    "读取选中设备的 J2534 注册表信息失败：{detail}",
    "Reading the J2534 registry information of the selected device failed: {detail}",
    "Не удалось прочитать сведения реестра J2534 выбранного устройства: {detail}",
  ],
  [
    "选中设备的 J2534 注册表信息无效：{detail}",
    "The J2534 registry information of the selected device is invalid: {detail}",
    "Сведения реестра J2534 выбранного устройства недействительны: {detail}",
  ],
  // The J2534 host runtime: the vendor library checks and the start-up steps.
  [
    "检查厂商 DLL 路径: {detail}",
    "Could not check the vendor DLL path: {detail}",
    "Не удалось проверить путь к DLL производителя: {detail}",
  ],
  [
    "厂商 DLL 不是普通文件 ({path})",
    "The vendor DLL is not a regular file ({path}).",
    "DLL производителя не является обычным файлом ({path}).",
  ],
  [
    "厂商 DLL 或其文件夹属于其他用户 ({path})",
    "The vendor DLL or its folder belongs to another user ({path}).",
    "DLL производителя или её папка принадлежит другому пользователю ({path}).",
  ],
  [
    "厂商 DLL 或其文件夹可被其他用户写入 ({path})",
    "The vendor DLL or its folder can be written by other users ({path}).",
    "DLL производителя или её папка доступна для записи другим пользователям ({path}).",
  ],
  [
    "读取安全随机数: {detail}",
    "Could not read secure random numbers: {detail}",
    "Не удалось получить криптостойкие случайные числа: {detail}",
  ],
  [
    "无法重定向 Host 的标准句柄: {detail}",
    "Cannot redirect the Host's standard handles: {detail}",
    "Не удалось перенаправить стандартные дескрипторы Host: {detail}",
  ],
  [
    "无法让 J2534 Host 随父进程结束: {detail}",
    "Cannot make the J2534 Host end with its parent process: {detail}",
    "Не удалось связать завершение J2534 Host с родительским процессом: {detail}",
  ],
  [
    "J2534 日志需要普通的单链接文件 ({path})",
    "The J2534 log must be an ordinary file with a single link ({path}).",
    "Журнал J2534 должен быть обычным файлом с одной ссылкой ({path}).",
  ],
  [
    "J2534 镜像包含未记录的设备子项 {name}",
    "The J2534 mirror contains an unrecorded device subkey {name}.",
    "Зеркало J2534 содержит незарегистрированный подраздел устройства {name}.",
  ],
  [
    "J2534 镜像子项 {name} 包含其他产品的注册信息",
    "The J2534 mirror subkey {name} contains another product's registration.",
    "Подраздел зеркала J2534 {name} содержит регистрацию другого продукта.",
  ],
  [
    "Movra 注册项包含未知子项 {name}，无法安全卸载",
    "The Movra entry contains an unknown subkey {name}, so it cannot be removed safely.",
    "Запись Movra содержит неизвестный подраздел {name}, поэтому её нельзя безопасно удалить.",
  ],
  [
    "Movra 设备子项 {name} 包含其他产品的注册信息，无法安全卸载",
    "The Movra device subkey {name} contains another product's registration, so it cannot be removed safely.",
    "Подраздел устройства Movra {name} содержит регистрацию другого продукта, поэтому его нельзя безопасно удалить.",
  ],
  [
    "Movra 设备子项 {name} 已存在",
    "The Movra device subkey {name} already exists.",
    "Подраздел устройства Movra {name} уже существует.",
  ],
  [
    "准备 J2534 日志 {path}: {detail}",
    "Preparing the J2534 log {path}: {detail}",
    "Подготовка журнала J2534 {path}: {detail}",
  ],
  [
    "打开本机 Movra 虚拟 J2534 注册项: {detail}",
    "Opening this computer's Movra virtual J2534 entry: {detail}",
    "Открытие записи виртуального J2534 Movra на этом компьютере: {detail}",
  ],
  [
    "设置日志权限: {detail}",
    "Setting the log permissions: {detail}",
    "Настройка прав доступа к журналу: {detail}",
  ],
  [
    "读取 Movra J2534 同步记录: {detail}",
    "Reading the Movra J2534 sync record: {detail}",
    "Чтение записи синхронизации J2534 Movra: {detail}",
  ],
  [
    "Client 已断开，已向 {sent} 条业务 TCP 连接请求发送 FIN，{failed} 条失败。",
    "The client disconnected. TCP FIN requests succeeded for {sent} application connections and failed for {failed}.",
    "Клиент отключился. Запросы на отправку TCP FIN выполнены для {sent} соединений приложения, ошибок: {failed}.",
  ],
  [
    "中转分配了 {ip}/{prefix}。要求 {start} 至 {end}（/{bits}）。请使用新版 Server 重新创建会话，若仍失败请更新中转。",
    "The relay assigned {ip}/{prefix}. The required range is {start}–{end} (/{bits}). Create a new session using the updated Server. If the error persists, update the relay.",
    "Ретранслятор назначил адрес {ip}/{prefix}. Требуется адрес в диапазоне от {start} до {end} с префиксом /{bits}. Создайте новый сеанс в обновлённой версии Movra в режиме сервера. Если ошибка повторится, обновите ретранслятор.",
  ],
  [
    "无法发起 Windows 管理员授权（{detail}）。",
    "Could not request Windows administrator permissions ({detail}).",
    "Не удалось запросить права администратора Windows ({detail}).",
  ],
  [
    "无法以管理员身份重启 Movra（{detail}）。",
    "Could not restart Movra as administrator ({detail}).",
    "Не удалось перезапустить Movra с правами администратора ({detail}).",
  ],
  [
    "Npcap 安装程序退出（代码 {code}）。请检查安装结果后重试。",
    "The Npcap installer exited with code {code}. Check the installation and try again.",
    "Установщик Npcap завершился с кодом {code}. Проверьте установку и повторите попытку.",
  ],
  [
    "Npcap 下载失败（HTTP {code}），请重试。",
    "The Npcap installer download failed (HTTP {code}). Try again.",
    "Не удалось скачать установщик Npcap (HTTP {code}). Повторите попытку.",
  ],
  [
    "无效的以太网帧长度 {size}",
    "Invalid Ethernet frame length {size}.",
    "Недопустимая длина кадра Ethernet: {size}.",
  ],
  [
    "无法创建 TAP 驱动安装目录（{detail}）",
    "Could not create the TAP driver installation folder ({detail}).",
    "Не удалось создать папку установки драйвера TAP ({detail}).",
  ],
  [
    "无法解包内置 TAP 驱动（{detail}）",
    "Could not unpack the built-in TAP driver ({detail}).",
    "Не удалось распаковать встроенный драйвер TAP ({detail}).",
  ],
  [
    "Windows 无法安装内置 TAP 驱动（退出码 {code}）。",
    "Windows could not install the built-in TAP driver (exit code {code}).",
    "Windows не удалось установить встроенный драйвер TAP (код выхода {code}).",
  ],
  // The network helper: a user outside its group, or a helper that is not installed.
  [
    "共享或连接网络需要 {group} 组的权限：请运行 sudo usermod -aG {group2} {user}，然后重新登录",
    "Sharing or connecting a network needs the rights of the {group} group: run sudo usermod -aG {group2} {user}, then log in again.",
    "Для общего доступа к сети или подключения нужны права группы {group}: выполните sudo usermod -aG {group2} {user} и войдите снова.",
  ],
  [
    "找不到 Movra 网络助手 {path}，请重新安装 Movra",
    "The Movra network helper {path} was not found. Reinstall Movra.",
    "Сетевой помощник Movra {path} не найден. Переустановите Movra.",
  ],
  // A user outside the group of the program's machine folders.
  [
    "只有 {group} 组的成员可以使用本机的 Movra 文件夹 ({path})。请让管理员运行 usermod -aG {group2} {user}，然后重新登录。",
    "Only members of the {group} group can use the Movra folder on this computer ({path}). Ask an administrator to run usermod -aG {group2} {user}, then log in again.",
    "Папкой Movra на этом компьютере ({path}) могут пользоваться только члены группы {group}. Попросите администратора выполнить usermod -aG {group2} {user} и войдите снова.",
  ],
  [
    "所选以太网适配器{status}",
    "The selected Ethernet adapter: {status}.",
    "Выбранный адаптер Ethernet: {status}.",
  ],
  [
    "注册表值 {value} 不是字符串",
    "The registry value {value} is not a string.",
    "Значение реестра {value} не является строкой.",
  ],
  [
    "注册表值 {value} 不是 DWORD",
    "The registry value {value} is not a DWORD.",
    "Значение реестра {value} не является DWORD.",
  ],
  [
    "读取 {architecture} J2534 {api} 注册表项: {detail}",
    "Could not read the {architecture} J2534 {api} registry entry: {detail}",
    "Не удалось прочитать запись реестра J2534 {api} ({architecture}): {detail}",
  ],
  // The J2534 driver listing's failure to read a vendor's devices.
  [
    "读取 {architecture} J2534 驱动 {name} 的设备: {detail}",
    "Could not read the devices of the {architecture} J2534 driver {name}: {detail}",
    "Не удалось прочитать устройства драйвера J2534 {name} ({architecture}): {detail}",
  ],
  [
    "不受支持的 DLL 架构 {code}",
    "Unsupported DLL architecture {code}.",
    "Неподдерживаемая архитектура DLL: {code}.",
  ],
  [
    "缺少有效的 x64 虚拟 J2534 DLL ({path})",
    "A valid x64 virtual J2534 DLL is missing ({path}).",
    "Отсутствует действительная виртуальная DLL J2534 x64 ({path}).",
  ],
  [
    "J2534 DLL 安装路径不是普通文件 ({path})",
    "The J2534 DLL installation path is not a regular file ({path}).",
    "Путь установки DLL J2534 не является обычным файлом ({path}).",
  ],
  [
    "准备 x64 虚拟 J2534 DLL: {detail}",
    "Could not prepare the x64 virtual J2534 DLL: {detail}",
    "Не удалось подготовить виртуальную DLL J2534 x64: {detail}",
  ],
  [
    "更新 x64 虚拟 J2534 DLL: {detail}",
    "Could not update the x64 virtual J2534 DLL: {detail}",
    "Не удалось обновить виртуальную DLL J2534 x64: {detail}",
  ],
  [
    "注册 x64 虚拟 J2534: {detail}",
    "Could not register the x64 virtual J2534 device: {detail}",
    "Не удалось зарегистрировать виртуальное устройство J2534 x64: {detail}",
  ],
  [
    "J2534 安装路径不是普通目录 ({path})",
    "The J2534 installation path is not a regular folder ({path}).",
    "Путь установки J2534 не является обычной папкой ({path}).",
  ],
  [
    "x64 注册表中的 {value} 已被其他产品占用",
    "The value {value} in the x64 registry is already used by another product.",
    "Значение {value} в реестре x64 уже занято другим продуктом.",
  ],
  [
    "打开本机 J2534 命名管道: {detail}",
    "Could not open the local J2534 named pipe: {detail}",
    "Не удалось открыть локальный именованный канал J2534: {detail}",
  ],
  [
    "无效的 J2534 Host 进程 ID ({id})",
    "Invalid J2534 Host process ID ({id}).",
    "Недопустимый идентификатор процесса J2534 Host ({id}).",
  ],
  [
    "打开 J2534 Host 进程: {detail}",
    "Could not open the J2534 Host process: {detail}",
    "Не удалось открыть процесс J2534 Host: {detail}",
  ],
  [
    "创建 J2534 Host 作业对象: {detail}",
    "Could not create the J2534 Host job object: {detail}",
    "Не удалось создать объект задания J2534 Host: {detail}",
  ],
  [
    "设置 J2534 Host 作业对象: {detail}",
    "Could not configure the J2534 Host job object: {detail}",
    "Не удалось настроить объект задания J2534 Host: {detail}",
  ],
  [
    "关联 J2534 Host 进程: {detail}",
    "Could not assign the J2534 Host process to its job object: {detail}",
    "Не удалось связать процесс J2534 Host с объектом задания: {detail}",
  ],
  [
    "创建 J2534 Host 输入管道失败: {detail}",
    "Could not create the J2534 Host input pipe: {detail}",
    "Не удалось создать входной канал J2534 Host: {detail}",
  ],
  [
    "创建 J2534 Host 输出管道失败: {detail}",
    "Could not create the J2534 Host output pipe: {detail}",
    "Не удалось создать выходной канал J2534 Host: {detail}",
  ],
  [
    "启动 {architecture} J2534 Host 失败: {detail}",
    "Could not start the {architecture} J2534 Host: {detail}",
    "Не удалось запустить J2534 Host ({architecture}): {detail}",
  ],
  [
    "准备 x86 J2534 Host: {detail}",
    "Could not prepare the x86 J2534 Host: {detail}",
    "Не удалось подготовить x86 J2534 Host: {detail}",
  ],
  [
    "内置 x86 J2534 Host 无效: {detail}",
    "The built-in x86 J2534 Host is invalid: {detail}",
    "Встроенный x86 J2534 Host недействителен: {detail}",
  ],
  [
    "x86 J2534 Host 安装路径不是普通文件 ({path})",
    "The x86 J2534 Host installation path is not a regular file ({path}).",
    "Путь установки x86 J2534 Host не является обычным файлом ({path}).",
  ],
  [
    "写入 x86 J2534 Host 临时文件: {detail}",
    "Could not write the x86 J2534 Host temporary file: {detail}",
    "Не удалось записать временный файл x86 J2534 Host: {detail}",
  ],
  [
    "安装 x86 J2534 Host: {detail}",
    "Could not install the x86 J2534 Host: {detail}",
    "Не удалось установить x86 J2534 Host: {detail}",
  ],
  // Why a staged J2534 Host, or the emulator that runs the x86 one, is not started.
  [
    "J2534 Host 或其文件夹属于其他用户 ({path})",
    "The J2534 Host or its folder belongs to another user ({path}).",
    "J2534 Host или его папка принадлежит другому пользователю ({path}).",
  ],
  [
    "J2534 Host 或其文件夹可被其他用户写入 ({path})",
    "The J2534 Host or its folder can be written by other users ({path}).",
    "J2534 Host или его папка доступна для записи другим пользователям ({path}).",
  ],
  [
    "J2534 Host 不是普通文件 ({path})",
    "The J2534 Host is not a regular file ({path}).",
    "J2534 Host не является обычным файлом ({path}).",
  ],
  [
    "检查 J2534 Host 路径 {path}: {detail}",
    "Could not check the J2534 Host path {path}: {detail}",
    "Не удалось проверить путь J2534 Host {path}: {detail}",
  ],
  [
    "此内核不能运行 32 位程序，且 x86 模拟器 {path} 无法使用: {detail}",
    "This kernel cannot run 32-bit programs, and the x86 emulator {path} cannot be used: {detail}",
    "Это ядро не может запускать 32-разрядные программы, а эмулятор x86 {path} недоступен: {detail}",
  ],
  [
    "无法为 J2534 Host 启用进程回收: {detail}",
    "Could not enable process cleanup for the J2534 Host: {detail}",
    "Не удалось включить автоматическое завершение процесса J2534 Host: {detail}",
  ],
  [
    "厂商驱动加载失败: {detail}",
    "The vendor driver failed to load: {detail}",
    "Не удалось загрузить драйвер производителя: {detail}",
  ],
  [
    "厂商 DLL 位数 {architecture} 与 Host ({host}) 不匹配",
    "The vendor DLL's bitness {architecture} does not match the Host ({host}).",
    "Разрядность DLL производителя ({architecture}) не соответствует Host ({host}).",
  ],
  [
    "加载厂商 DLL: {detail}",
    "Could not load the vendor DLL: {detail}",
    "Не удалось загрузить DLL производителя: {detail}",
  ],
  [
    "厂商 DLL 缺少 {entry}",
    "The vendor DLL does not export {entry}.",
    "В DLL производителя отсутствует функция {entry}.",
  ],
];
