# fish completion for velun(1)
set -l commands login logout account relays settings connect disconnect status debug help

complete -c velun -f
complete -c velun -n "not __fish_seen_subcommand_from $commands" -s v -l verbose -d 'show diagnostics'
complete -c velun -n "not __fish_seen_subcommand_from $commands" -a login -d 'sign in and store the account'
complete -c velun -n "not __fish_seen_subcommand_from $commands" -a logout -d 'forget the stored account'
complete -c velun -n "not __fish_seen_subcommand_from $commands" -a account -d "show the account's plan and expiry"
complete -c velun -n "not __fish_seen_subcommand_from $commands" -a relays -d 'list entry relays and exit locations'
complete -c velun -n "not __fish_seen_subcommand_from $commands" -a settings -d 'read or change the shared settings'
complete -c velun -n "not __fish_seen_subcommand_from $commands" -a connect -d 'start the tunnel'
complete -c velun -n "not __fish_seen_subcommand_from $commands" -a disconnect -d 'stop the tunnel'
complete -c velun -n "not __fish_seen_subcommand_from $commands" -a status -d "show the tunnel's state"
complete -c velun -n "not __fish_seen_subcommand_from $commands" -a debug -d 'one handshake, for support'
complete -c velun -n "not __fish_seen_subcommand_from $commands" -a help -d "show the commands, or one command's help"
complete -c velun -n "not __fish_seen_subcommand_from $commands" -l version -d "show velun's version"
complete -c velun -n "__fish_seen_subcommand_from $commands" -s h -l help -d "show the command's help"
complete -c velun -n '__fish_seen_subcommand_from help' -a 'login logout account relays settings connect disconnect status debug'

complete -c velun -n '__fish_seen_subcommand_from login' -l username -x -d 'account name'
complete -c velun -n '__fish_seen_subcommand_from login' -l password -x -d 'password'
complete -c velun -n '__fish_seen_subcommand_from login' -l password-stdin -d 'read the password from standard input'
complete -c velun -n '__fish_seen_subcommand_from account relays status' -l json -d 'print JSON'
complete -c velun -n '__fish_seen_subcommand_from relays' -l cached -d 'only the stored lists'
complete -c velun -n '__fish_seen_subcommand_from status' -l watch -d 'follow every change'
complete -c velun -n '__fish_seen_subcommand_from connect' -l entry -x -d 'entry relay: number, name or country code'
complete -c velun -n '__fish_seen_subcommand_from connect' -l exit -x -d 'exit: number, country code or location'
complete -c velun -n '__fish_seen_subcommand_from connect debug' -l protocol -x -a 'udp wss wss-udp' -d 'transport'
complete -c velun -n '__fish_seen_subcommand_from connect' -l no-wait -d 'do not wait for the tunnel'
complete -c velun -n '__fish_seen_subcommand_from connect' -l wait-seconds -x -d 'how long to wait'
complete -c velun -n '__fish_seen_subcommand_from settings; and not __fish_seen_subcommand_from get set unset keys' -a 'get set unset keys'
complete -c velun -n '__fish_seen_subcommand_from get set unset' -a '(velun settings keys 2>/dev/null)'
complete -c velun -n '__fish_seen_subcommand_from debug; and not __fish_seen_subcommand_from handshake' -a handshake
complete -c velun -n '__fish_seen_subcommand_from debug' -l connector -r -F -d 'connector file'
complete -c velun -n '__fish_seen_subcommand_from debug' -l token -r -F -d 'token file'
