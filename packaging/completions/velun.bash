# bash completion for velun(1)

_velun() {
  local cur prev words cword
  _init_completion || return

  local commands="login logout account relays settings connect disconnect status debug help"
  local i command=""
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --verbose | -v) ;;
      *) command=${words[i]}; break ;;
    esac
  done

  if [[ -z $command ]]; then
    COMPREPLY=($(compgen -W "$commands --verbose --help --version" -- "$cur"))
    return
  fi

  case $prev in
    --protocol)
      COMPREPLY=($(compgen -W "udp wss wss-udp" -- "$cur"))
      return ;;
    --connector | --token)
      _filedir
      return ;;
    --username | --password | --entry | --exit | --wait-seconds)
      return ;;
  esac

  # Every command takes --help.
  if [[ $cur == --h* ]]; then
    COMPREPLY=($(compgen -W "--help" -- "$cur"))
    return
  fi

  case $command in
    help) [[ $prev == help ]] && COMPREPLY=($(compgen -W "${commands% help}" -- "$cur")) ;;
    login) COMPREPLY=($(compgen -W "--username --password --password-stdin" -- "$cur")) ;;
    account) COMPREPLY=($(compgen -W "--json" -- "$cur")) ;;
    relays) COMPREPLY=($(compgen -W "--json --cached" -- "$cur")) ;;
    connect) COMPREPLY=($(compgen -W "--entry --exit --protocol --no-wait --wait-seconds" -- "$cur")) ;;
    status) COMPREPLY=($(compgen -W "--watch --json" -- "$cur")) ;;
    debug)
      if [[ $prev == debug ]]; then
        COMPREPLY=($(compgen -W "handshake" -- "$cur"))
      else
        COMPREPLY=($(compgen -W "--connector --token --protocol" -- "$cur"))
      fi ;;
    settings)
      if [[ $prev == settings ]]; then
        COMPREPLY=($(compgen -W "get set unset keys" -- "$cur"))
      elif [[ $prev == get || $prev == set || $prev == unset ]]; then
        # The keys as velun itself lists them; nothing when the settings cannot be read.
        COMPREPLY=($(compgen -W "$(velun settings keys 2>/dev/null)" -- "$cur"))
      fi ;;
  esac
}
complete -F _velun velun
